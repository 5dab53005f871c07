// The application model as the pages see it.
export { fileJobRunning, useApplicationModel, type ApplicationModel, type FileJobPhase } from "./application-model";
