export { default as SummaryEditor, type SummaryEditorProps } from "./SummaryEditor";
