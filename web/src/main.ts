// The dashboard page: sign-in, the account's devices, and one remote-control session at a time.
import { Backend, isOnline, loadSettings, type Device } from "./backend";
import { joinPath, parentPath, type Entry } from "./files";
import type { Frame } from "./frames";
import { key, mouseButton, mouseMove, wheel } from "./input";
import { RemoteSession, type Stats, type StreamMode } from "./session";

const DEVICE_REFRESH_MS = 5_000;

function element<T extends HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`the page has no #${id}`);
  return found as T;
}

const views = ["loading", "signin", "pending", "devices", "session"] as const;
type View = (typeof views)[number];

function show(view: View): void {
  for (const name of views) element(`view-${name}`).hidden = name !== view;
}

function showError(error: unknown): void {
  const text = error instanceof Error ? error.message : String(error);
  element("error-text").textContent = text.replace(/^Error: /, "");
  element("error").hidden = false;
}

function clearError(): void {
  element("error").hidden = true;
}

function ago(iso: string | null): string {
  if (!iso) return "never";
  const seconds = Math.max(0, Math.round((Date.now() - Date.parse(iso)) / 1000));
  if (seconds < 60) return `${seconds} s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ago`;
  return new Date(iso).toLocaleString();
}

function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1 << 20) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / (1 << 20)).toFixed(1)} MiB`;
}

class Dashboard {
  private deviceTimer = 0;
  private session: RemoteSession | null = null;
  private device: Device | null = null;
  private folder: string | null = null;
  private canvas = element<HTMLCanvasElement>("screen");
  private context = this.canvas.getContext("2d");
  private video = element<HTMLVideoElement>("video");
  private stats: Stats | null = null;
  private rtt: number | null = null;
  private shown: number[] = [];
  private drawn = 0;
  private mode: StreamMode = "tiles";

  constructor(private readonly backend: Backend) {
    element<HTMLFormElement>("signin-form").addEventListener("submit", (event) => {
      event.preventDefault();
      void this.signIn();
    });
    element("sign-out").addEventListener("click", () => void this.signOut());
    element("error-close").addEventListener("click", clearError);
    element("disconnect").addEventListener("click", () => void this.disconnect());
    element<HTMLFormElement>("stream-form").addEventListener("submit", (event) => {
      event.preventDefault();
      this.applyStream();
    });
    element("send-clipboard").addEventListener("click", () => {
      this.sendClipboard(element<HTMLTextAreaElement>("local-clipboard").value);
    });
    element("paste-clipboard").addEventListener("click", () => void this.pasteClipboard());
    element("drives").addEventListener("click", () => void this.showDrives());
    element("up").addEventListener("click", () => {
      const up = this.folder === null ? null : parentPath(this.folder);
      void (up === null ? this.showDrives() : this.showFolder(up));
    });
    element<HTMLFormElement>("path-form").addEventListener("submit", (event) => {
      event.preventDefault();
      const path = element<HTMLInputElement>("path").value.trim();
      if (path) void this.showFolder(path);
    });
    element<HTMLInputElement>("upload").addEventListener("change", () => void this.upload());
    this.bindInput();
    this.video.addEventListener("loadedmetadata", () => void this.video.play().catch(showError));
    window.setInterval(() => this.renderStats(), 1000);
  }

  async start(): Promise<void> {
    const session = await this.backend.session();
    if (session) await this.enter(session.user.id, session.user.email ?? "");
    else show("signin");
  }

  private async signIn(): Promise<void> {
    clearError();
    const button = element<HTMLButtonElement>("signin");
    button.disabled = true;
    try {
      const session = await this.backend.signIn(
        element<HTMLInputElement>("email").value.trim(),
        element<HTMLInputElement>("password").value,
      );
      element<HTMLInputElement>("password").value = "";
      await this.enter(session.user.id, session.user.email ?? "");
    } catch (error) {
      showError(error);
    } finally {
      button.disabled = false;
    }
  }

  private async enter(userId: string, email: string): Promise<void> {
    element("account-email").textContent = email;
    element("account").hidden = false;
    if (!(await this.backend.approved(userId))) {
      show("pending");
      return;
    }
    show("devices");
    await this.refreshDevices();
    this.deviceTimer = window.setInterval(() => void this.refreshDevices(), DEVICE_REFRESH_MS);
  }

  private async signOut(): Promise<void> {
    clearError();
    if (this.session) await this.disconnect();
    clearInterval(this.deviceTimer);
    try {
      await this.backend.signOut();
    } catch (error) {
      showError(error);
    }
    element("account").hidden = true;
    show("signin");
  }

  private async refreshDevices(): Promise<void> {
    let devices: Device[];
    try {
      devices = await this.backend.devices();
    } catch (error) {
      showError(error);
      return;
    }
    const body = element<HTMLTableElement>("devices").tBodies[0];
    body.replaceChildren(
      ...devices.map((device) => {
        const online = isOnline(device);
        const row = document.createElement("tr");
        row.dataset.deviceId = device.device_id;
        const cells = [
          device.device_name || device.device_id,
          [device.platform, device.arch].filter(Boolean).join(" / "),
          online ? "online" : "offline",
          ago(device.last_seen),
        ].map((text) => {
          const cell = document.createElement("td");
          cell.textContent = text;
          return cell;
        });
        cells[2].className = online ? "online" : "offline";
        if (device.last_seen) cells[3].title = new Date(device.last_seen).toLocaleString();
        const action = document.createElement("td");
        const connect = document.createElement("button");
        connect.type = "button";
        connect.className = "connect";
        connect.textContent = "Connect";
        connect.disabled = !online || this.session !== null;
        connect.title = online ? "" : "The device is offline";
        connect.addEventListener("click", () => void this.connect(device));
        action.append(connect);
        row.append(...cells, action);
        return row;
      }),
    );
    element("no-devices").hidden = devices.length > 0;
  }

  private async connect(device: Device): Promise<void> {
    clearError();
    if (this.session) return;
    this.device = device;
    this.stats = null;
    this.rtt = null;
    this.shown = [];
    this.mode = "tiles";
    element<HTMLSelectElement>("mode").value = "tiles";
    element("session-device").textContent = device.device_name || device.device_id;
    element("session-state").textContent = "Starting…";
    element<HTMLTextAreaElement>("remote-clipboard").value = "";
    element("remote-clipboard-image").hidden = true;
    element("entries").replaceChildren();
    element("folder").textContent = "";
    this.folder = null;
    this.context?.clearRect(0, 0, this.canvas.width, this.canvas.height);
    show("session");
    const session = new RemoteSession(this.backend, device.device_id, {
      state: (text) => {
        element("session-state").textContent = text;
        if (text === "Connected") this.canvas.focus();
      },
      ended: (error) => this.ended(session, error),
      frame: (frame) => void this.drawFrame(frame),
      track: (stream) => {
        this.video.srcObject = stream;
        this.watchVideo();
      },
      stats: (stats) => (this.stats = stats),
      rtt: (ms) => (this.rtt = ms),
      clipboardText: (text) => void this.remoteClipboardText(text),
      filesReady: () => void this.showDrives(),
      clipboardImage: (base64) => {
        const image = element<HTMLImageElement>("remote-clipboard-image");
        image.src = `data:image/png;base64,${base64}`;
        image.hidden = false;
      },
    });
    this.session = session;
    try {
      await session.connect();
    } catch (error) {
      showError(error);
      await session.disconnect();
    }
  }

  private async disconnect(): Promise<void> {
    const session = this.session;
    if (session) await session.disconnect();
  }

  private ended(session: RemoteSession, error: string | null): void {
    if (this.session !== session) return;
    this.session = null;
    this.video.srcObject = null;
    if (error) showError(`Session with ${this.device?.device_name ?? "the device"} ended: ${error}`);
    show("devices");
    void this.refreshDevices();
  }

  private async drawFrame(frame: Frame): Promise<void> {
    const number = ++this.drawn;
    let bitmap: ImageBitmap;
    try {
      bitmap = await createImageBitmap(new Blob([frame.jpeg as BlobPart], { type: "image/jpeg" }));
    } catch {
      return; // a damaged frame: the next one follows
    }
    if (number < this.drawn && !frame.full) {
      bitmap.close();
      return; // a newer frame is already being decoded
    }
    this.paint(bitmap, bitmap.width, bitmap.height);
    bitmap.close();
  }

  private paint(source: CanvasImageSource, width: number, height: number): void {
    if (!this.context || width === 0 || height === 0) return;
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
    }
    this.context.drawImage(source, 0, 0, width, height);
    const now = performance.now();
    this.shown.push(now);
    while (this.shown.length > 0 && now - this.shown[0] > 1000) this.shown.shift();
  }

  // Pictures of the H.264 track are drawn onto the same canvas as they arrive.
  private watchVideo(): void {
    const draw = () => {
      if (!this.video.srcObject) return;
      this.paint(this.video, this.video.videoWidth, this.video.videoHeight);
      this.video.requestVideoFrameCallback(draw);
    };
    this.video.requestVideoFrameCallback(draw);
  }

  private renderStats(): void {
    if (!this.session) return;
    const lines = [`shown ${this.shown.length} fps`];
    const stats = this.stats;
    if (stats && this.mode === "tiles") {
      lines.push(`mode ${stats.mode} · ${stats.fps} fps · quality ${stats.quality} · scale ${Math.round(stats.scale * 100)} %`);
      lines.push(`CPU ${stats.cpu.toFixed(0)} %`);
    } else if (this.mode === "h264") {
      lines.push("mode h264");
    }
    if (this.rtt !== null) lines.push(`RTT ${this.rtt.toFixed(0)} ms`);
    element("stats").textContent = lines.join("\n");
  }

  private applyStream(): void {
    const session = this.session;
    if (!session?.connected) return;
    const number = (id: string) => Number(element<HTMLInputElement>(id).value);
    const mode = element<HTMLSelectElement>("mode").value as StreamMode;
    const ok =
      session.setStreamParams(number("max-quality"), number("max-fps"), number("max-scale"), number("bitrate")) &&
      session.setMode(mode, number("bitrate"));
    if (!ok) showError("The stream settings could not be sent: a channel is closed");
    else this.mode = mode;
  }

  private bindInput(): void {
    const send = (message: Record<string, unknown> | null) => {
      if (message && this.session?.connected) this.session.send("control", message);
    };
    let lastMove = 0;
    this.canvas.addEventListener("mousemove", (event) => {
      const now = performance.now();
      if (now - lastMove < 15) return; // at most about 60 moves a second
      lastMove = now;
      send(mouseMove(event, this.canvas));
    });
    this.canvas.addEventListener("mousedown", (event) => {
      event.preventDefault();
      this.canvas.focus();
      send(mouseButton(event, this.canvas, true));
    });
    this.canvas.addEventListener("mouseup", (event) => {
      event.preventDefault();
      send(mouseButton(event, this.canvas, false));
    });
    this.canvas.addEventListener("contextmenu", (event) => event.preventDefault());
    this.canvas.addEventListener(
      "wheel",
      (event) => {
        event.preventDefault();
        send(wheel(event));
      },
      { passive: false },
    );
    this.canvas.addEventListener("keydown", (event) => {
      event.preventDefault();
      send(key(event, true));
    });
    this.canvas.addEventListener("keyup", (event) => {
      event.preventDefault();
      send(key(event, false));
    });
  }

  private async remoteClipboardText(text: string): Promise<void> {
    element<HTMLTextAreaElement>("remote-clipboard").value = text;
    const note = element("clipboard-note");
    try {
      await navigator.clipboard.writeText(text);
      note.textContent = "Copied to this computer's clipboard.";
    } catch (error) {
      note.textContent = `This browser did not let the page write the clipboard (${String(error)}); copy the text above.`;
    }
  }

  private sendClipboard(text: string): void {
    if (!this.session?.send("control", { type: "clipboard_text", content: text })) {
      showError("The clipboard could not be sent: not connected");
      return;
    }
    element("clipboard-note").textContent = `Sent ${text.length} characters to the remote clipboard.`;
  }

  private async pasteClipboard(): Promise<void> {
    try {
      const text = await navigator.clipboard.readText();
      element<HTMLTextAreaElement>("local-clipboard").value = text;
      this.sendClipboard(text);
    } catch (error) {
      showError(`This browser did not let the page read the clipboard: ${String(error)}`);
    }
  }

  private async showDrives(): Promise<void> {
    const files = this.session?.files;
    if (!files) return;
    try {
      const drives = await files.drives();
      this.folder = null;
      element("folder").textContent = "Drives";
      this.listEntries(drives);
    } catch (error) {
      showError(`Could not list the drives: ${String(error)}`);
    }
  }

  private async showFolder(path: string): Promise<void> {
    const files = this.session?.files;
    if (!files) return;
    try {
      const listing = await files.list(path);
      this.folder = listing.path;
      element("folder").textContent = listing.path;
      element<HTMLInputElement>("path").value = listing.path;
      this.listEntries(listing.entries);
    } catch (error) {
      showError(`Could not list ${path}: ${String(error)}`);
    }
  }

  private listEntries(entries: Entry[]): void {
    element("entries").replaceChildren(
      ...entries.map((entry) => {
        const item = document.createElement("li");
        item.dataset.path = entry.path;
        const name = document.createElement("a");
        name.textContent = entry.dir && !/[\\/:]$/.test(entry.name) ? `${entry.name}/` : entry.name;
        name.className = entry.dir ? "folder" : "file";
        name.title = entry.dir ? "Open" : "Download";
        name.addEventListener("click", () => void (entry.dir ? this.showFolder(entry.path) : this.download(entry)));
        const size = document.createElement("span");
        size.className = "size";
        size.textContent = entry.dir ? "" : sizeText(entry.size);
        item.append(name, size);
        return item;
      }),
    );
  }

  private transfer(text: string, done: number, total: number): void {
    element("transfer").hidden = false;
    element("transfer-text").textContent = text;
    const bar = element<HTMLProgressElement>("transfer-progress");
    bar.value = total > 0 ? done / total : 1;
  }

  private async download(entry: Entry): Promise<void> {
    const files = this.session?.files;
    if (!files) return;
    try {
      const bytes = await files.download(entry.path, (done, total) =>
        this.transfer(`Downloading ${entry.name}: ${sizeText(done)} of ${sizeText(total)}`, done, total),
      );
      const link = document.createElement("a");
      link.href = URL.createObjectURL(new Blob([bytes as BlobPart]));
      link.download = entry.name;
      link.click();
      window.setTimeout(() => URL.revokeObjectURL(link.href), 60_000);
      this.transfer(`Downloaded ${entry.name} (${sizeText(bytes.length)})`, 1, 1);
    } catch (error) {
      showError(`Download of ${entry.name} failed: ${String(error)}`);
    }
  }

  private async upload(): Promise<void> {
    const input = element<HTMLInputElement>("upload");
    const file = input.files?.[0];
    const files = this.session?.files;
    const folder = this.folder;
    input.value = "";
    if (!file || !files) return;
    if (folder === null) {
      showError("Open a folder to upload into first");
      return;
    }
    const target = joinPath(folder, file.name);
    try {
      await files.upload(target, file, (done, total) =>
        this.transfer(`Uploading ${file.name}: ${sizeText(done)} of ${sizeText(total)}`, done, total),
      );
      this.transfer(`Uploaded ${file.name} to ${target}`, 1, 1);
      await this.showFolder(folder);
    } catch (error) {
      showError(`Upload of ${file.name} failed: ${String(error)}`);
    }
  }
}

async function main(): Promise<void> {
  try {
    const dashboard = new Dashboard(new Backend(await loadSettings()));
    await dashboard.start();
  } catch (error) {
    show("signin");
    showError(error);
  }
}

void main();
