// Bundles the client into exactly two files, bundle.js and style.css, in the output folder
// (argument --outdir, default dist). The server writes both inline into its page, so neither may
// hold the text that would close its element early; the build fails if one does.
import * as esbuild from "esbuild";
import { readFileSync } from "node:fs";
import path from "node:path";
import { parseArgs } from "node:util";

const { values } = parseArgs({ options: { outdir: { type: "string", default: "dist" } } });
const outdir = path.resolve(values.outdir);

await esbuild.build({
  entryPoints: { bundle: "src/main.tsx", style: "src/style.css" },
  outdir,
  bundle: true,
  format: "iife",
  platform: "browser",
  minify: true,
  target: ["es2020"],
  jsx: "automatic",
  charset: "ascii",
  define: { "process.env.NODE_ENV": '"production"' },
  legalComments: "none",
  logLevel: "warning",
});

const closers = { "bundle.js": "</script", "style.css": "</style" };
for (const [file, closer] of Object.entries(closers)) {
  const text = readFileSync(path.join(outdir, file), "utf8").toLowerCase();
  if (text.includes(closer)) {
    console.error(`${file} contains "${closer}", which would end its inline element in the page`);
    process.exit(1);
  }
}
