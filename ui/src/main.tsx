import "./shell/fonts.css";
import "./themes/tokens.css";
import "./themes/base.css";
import "./themes/decorations.css";
import "./frame/frame.css";
import "./settings/settings.css";
import "./updates/updates.css";
import "./demos/demos.css";
import "./shell/host.css";
import { bootstrap } from "./app/bootstrap";

bootstrap();
