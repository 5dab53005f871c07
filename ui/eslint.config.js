// Lint of the web UI. The point is the fence between the folders of src/:
//   - app/ is the composition root: it may import anything.
//   - lib/ imports nothing else of src/; shell/ imports lib/; themes/ imports shell/ and lib/.
//   - every other folder is a feature: it may import its own folder, shell/, lib/, themes/, the
//     page keys (app/pages.ts, which imports no feature) and the public entry (index.ts) of a
//     feature that has one; never another feature's insides.
//   - tests may also import test-support.tsx and app/, to render the whole page.
// No module imports itself back through a cycle.
//
// typescript-eslint needs TypeScript's JavaScript API, which TypeScript 7 does not ship: package.json
// installs "typescript" as the TypeScript 6 API package for it, while `tsc` in the build is
// TypeScript 7 ("@typescript/native").
import { readdirSync } from "node:fs";
import { join } from "node:path";
import js from "@eslint/js";
import { defineConfig, globalIgnores } from "eslint/config";
import { createNodeResolver, importX } from "eslint-plugin-import-x";
import tseslint from "typescript-eslint";

const SRC = join(import.meta.dirname, "src");
const SHARED = ["shell", "lib", "themes"];
const folders = readdirSync(SRC, { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);
const features = folders.filter((name) => name !== "app" && !SHARED.includes(name));
const publicEntries = features.filter((name) => readdirSync(join(SRC, name)).includes("index.ts")).map((name) => `./${name}/index.ts`);

const TESTS = ["src/**/*.test.{ts,tsx}"];
const FOR_TESTS = ["./test-support.tsx", "./app"];

// One zone per folder: everything in src/ is out of bounds except what the folder may use.
function zones(forTests) {
  const zone = (name, allowed) => {
    const except = [...allowed, ...(forTests ? FOR_TESTS : [])];
    return {
      target: `./src/${name}`,
      from: "./src",
      except: [`./${name}`, ...except],
      message: `${name}/ may use only ${["its own folder", ...except.map((a) => a.slice(2))].join(", ")}.`,
    };
  };
  return [
    { target: "./src/app/pages.ts", from: "./src", except: ["./lib"], message: "app/pages.ts is imported by features: it may use only lib." },
    zone("lib", []),
    zone("shell", ["./lib"]),
    zone("themes", ["./shell", "./lib"]),
    ...features.map((name) =>
      zone(name, ["./shell", "./lib", "./themes", "./app/pages.ts", ...publicEntries.filter((e) => e !== `./${name}/index.ts`)]),
    ),
  ];
}

export default defineConfig(
  globalIgnores(["dist/", "dist-bench/"]),
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "import-x": importX },
    settings: {
      "import-x/extensions": [".ts", ".tsx", ".js"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js"] })],
    },
    rules: {
      "import-x/no-restricted-paths": ["error", { zones: zones(false) }],
      "import-x/no-cycle": "error",
      // `{ dropped: _dropped, ...rest }` is how a member is left out of a copy.
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true }],
    },
  },
  {
    files: TESTS,
    rules: {
      "import-x/no-restricted-paths": ["error", { zones: zones(true) }],
    },
  },
);
