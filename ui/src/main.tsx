import "./shell/fonts.css";
import "./shell/host.css";
import { bootstrap } from "./shell/bootstrap";

bootstrap();
