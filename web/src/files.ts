// The agent's file manager on the "file" channel: requests carry "op", replies too. Replies of listings and errors
// carry no request id, so requests run one at a time.

export interface Entry {
  name: string;
  path: string;
  dir: boolean;
  size: number;
  mod: number;
}

type Reply = Record<string, unknown> & { op?: string };
export type Progress = (done: number, total: number) => void;

// File bytes per upload chunk: as Base64 inside its JSON message it stays under 64 KiB.
export const UPLOAD_CHUNK = 45_000;
// Upload chunks are queued in the channel only up to this many bytes.
const MAX_BUFFERED = 1 << 20;
export const REPLY_TIMEOUT_MS = 30_000;

function text(value: unknown, fallback = ""): string {
  return typeof value === "string" ? value : fallback;
}

export function toBase64(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

export function fromBase64(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// Joins a folder and a name with the separator the folder's own path uses (Windows: backslashes).
export function joinPath(folder: string, name: string): string {
  const separator = folder.includes("\\") ? "\\" : "/";
  return folder.endsWith(separator) ? folder + name : folder + separator + name;
}

// The folder above `path`, or null at a drive's root.
export function parentPath(path: string): string | null {
  if (path === "/" || /^[A-Za-z]:\\?$/.test(path)) return null;
  const separator = path.includes("\\") ? "\\" : "/";
  const trimmed = path.endsWith(separator) ? path.slice(0, -1) : path;
  const at = trimmed.lastIndexOf(separator);
  if (at < 0) return null;
  const parent = trimmed.slice(0, at);
  if (separator === "/") return parent || "/";
  return /^[A-Za-z]:$/.test(parent) ? parent + "\\" : parent;
}

export class FileClient {
  private waiting: ((reply: Reply) => boolean) | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private nextFid = 1 + Math.floor(Math.random() * 30000);

  constructor(private readonly channel: RTCDataChannel) {
    channel.bufferedAmountLowThreshold = MAX_BUFFERED / 2;
  }

  // Called with every message of the file channel.
  receive(reply: Reply): void {
    if (this.waiting && this.waiting(reply)) this.waiting = null;
  }

  drives(): Promise<Entry[]> {
    return this.run(async () => {
      const reply = await this.request({ op: "drives" }, (r) => r.op === "drives");
      return (reply.entries as Entry[]) ?? [];
    });
  }

  list(path: string): Promise<{ path: string; entries: Entry[] }> {
    return this.run(async () => {
      const reply = await this.request({ op: "list", path }, (r) => r.op === "list");
      return { path: text(reply.path, path), entries: (reply.entries as Entry[]) ?? [] };
    });
  }

  // Fetches a whole file; `progress` sees the bytes received and the file's size.
  download(path: string, progress: Progress): Promise<Uint8Array> {
    return this.run(async () => {
      const fid = this.fid();
      const parts: Uint8Array[] = [];
      let received = 0;
      let size = 0;
      await this.request({ op: "get", path, fid, off: 0 }, (r) => {
        if (r.fid !== fid) return false;
        if (r.op === "put") {
          const bytes = fromBase64(text(r.data));
          parts.push(bytes);
          received += bytes.length;
          size = Number(r.size ?? 0);
          progress(received, size);
          return false;
        }
        return r.op === "ack";
      });
      const whole = new Uint8Array(received);
      let at = 0;
      for (const part of parts) {
        whole.set(part, at);
        at += part.length;
      }
      progress(received, Math.max(size, received));
      return whole;
    });
  }

  // Sends a file to `path`; done when the agent acknowledged the last chunk.
  upload(path: string, file: Blob, progress: Progress): Promise<void> {
    return this.run(async () => {
      const fid = this.fid();
      const total = Math.max(1, Math.ceil(file.size / UPLOAD_CHUNK));
      const finished = this.expect((r) => r.op === "ack" && r.fid === fid && r.path === path);
      for (let c = 0; c < total; c++) {
        const bytes = new Uint8Array(await file.slice(c * UPLOAD_CHUNK, (c + 1) * UPLOAD_CHUNK).arrayBuffer());
        await this.drained();
        this.send({ op: "put", path, fid, c, t: total, data: toBase64(bytes) });
        progress(Math.min(file.size, (c + 1) * UPLOAD_CHUNK), file.size);
      }
      await finished;
    });
  }

  private fid(): number {
    this.nextFid = (this.nextFid % 65535) + 1;
    return this.nextFid;
  }

  private run<T>(work: () => Promise<T>): Promise<T> {
    const result = this.queue.then(work, work);
    this.queue = result.catch(() => undefined);
    return result;
  }

  private send(message: object): void {
    if (this.channel.readyState !== "open") throw new Error("the file channel is closed");
    this.channel.send(JSON.stringify(message));
  }

  // Resolves with the first reply that `done` accepts; an "err" reply rejects.
  private expect(done: (reply: Reply) => boolean): Promise<Reply> {
    return new Promise((resolve, reject) => {
      let timer = 0;
      const arm = () => {
        clearTimeout(timer);
        timer = window.setTimeout(() => {
          this.waiting = null;
          reject(new Error("the agent did not answer the file request"));
        }, REPLY_TIMEOUT_MS);
      };
      arm();
      this.waiting = (reply) => {
        arm();
        if (reply.op === "err") {
          clearTimeout(timer);
          reject(new Error(text(reply.error, "file error")));
          return true;
        }
        if (!done(reply)) return false;
        clearTimeout(timer);
        resolve(reply);
        return true;
      };
    });
  }

  private request(message: object, done: (reply: Reply) => boolean): Promise<Reply> {
    const reply = this.expect(done);
    this.send(message);
    return reply;
  }

  private drained(): Promise<void> {
    if (this.channel.bufferedAmount <= MAX_BUFFERED) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const done = () => {
        this.channel.removeEventListener("bufferedamountlow", done);
        this.channel.removeEventListener("close", done);
        if (this.channel.readyState === "open") resolve();
        else reject(new Error("the file channel closed"));
      };
      this.channel.addEventListener("bufferedamountlow", done);
      this.channel.addEventListener("close", done);
    });
  }
}
