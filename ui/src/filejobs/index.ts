// The file and link page's public side: its controller (kept by the application model) and the
// purposes and texts the page shows.
export {
  createFileJobController,
  type FileJobActions,
  type FileJobController,
  type FileJobHost,
  type FileJobPhaseName,
  type FileJobState,
  type FilePreview,
} from "./controller";
export { PURPOSES, purposeMatches, purposeValid, type Purpose } from "./purpose";
