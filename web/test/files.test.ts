import { strict as assert } from "node:assert";
import { test } from "node:test";
import { fromBase64, joinPath, parentPath, toBase64 } from "../src/files";

void test("paths of both kinds of agent", () => {
  const cases: [string, string | null][] = [
    ["/", null],
    ["/home", "/"],
    ["/home/user/", "/home"],
    ["C:\\", null],
    ["C:", null],
    ["C:\\Users", "C:\\"],
    ["C:\\Users\\me\\", "C:\\Users"],
  ];
  for (const [path, parent] of cases) assert.equal(parentPath(path), parent, path);
  assert.equal(joinPath("/", "a"), "/a");
  assert.equal(joinPath("/home", "a"), "/home/a");
  assert.equal(joinPath("C:\\", "a"), "C:\\a");
  assert.equal(joinPath("C:\\Users", "a"), "C:\\Users\\a");
});

void test("Base64 of large and awkward byte strings", () => {
  const bytes = Uint8Array.from({ length: 100_003 }, (_, i) => (i * 7919) & 0xff);
  assert.deepEqual(fromBase64(toBase64(bytes)), bytes);
  assert.equal(toBase64(Uint8Array.from([0xff, 0xfe])), "//4=");
});
