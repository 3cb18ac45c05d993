// Bundles each test/*.test.ts with esbuild and runs it with node's test runner.
import { build } from "esbuild";
import { readdir, rm } from "node:fs/promises";
import { spawnSync } from "node:child_process";

const out = "test/.build";
await rm(out, { recursive: true, force: true });
const tests = (await readdir("test")).filter((name) => name.endsWith(".test.ts")).map((name) => `test/${name}`);
await build({ entryPoints: tests, bundle: true, platform: "node", format: "esm", outdir: out, outExtension: { ".js": ".mjs" },
  logLevel: "warning" });
const run = spawnSync(process.execPath, ["--test", out], { stdio: "inherit" });
process.exit(run.status ?? 1);
