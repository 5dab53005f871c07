// What other features use of the demos: the animated feature demo and its scene names.
export { default as DemoPlayer } from "./DemoPlayer";
export type { SceneKey } from "./scene-data";
