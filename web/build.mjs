// Bundles the dashboard into dist/: one script (with supabase-js), the page and its style sheet.
import { build } from "esbuild";
import { copyFile, mkdir, rm } from "node:fs/promises";

const out = new URL("./dist/", import.meta.url);
await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });
await build({
  entryPoints: ["src/main.ts"],
  bundle: true,
  format: "esm",
  target: "es2022",
  minify: true,
  sourcemap: true,
  outfile: "dist/app.js",
  logLevel: "warning",
});
for (const name of ["index.html", "style.css"]) {
  await copyFile(new URL(`./src/${name}`, import.meta.url), new URL(name, out));
}
