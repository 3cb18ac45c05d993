// One remote-control session with an agent: the session rows and the offer in the backend, the agent's answer and
// candidates read back from it, and the peer connection with its four data channels and the agent's video track.
import type { Backend } from "./backend";
import { FileClient } from "./files";
import { FrameAssembler, type Frame } from "./frames";

// How long the agent may take to answer an offer (it looks for offers every 2 seconds).
export const ANSWER_TIMEOUT_MS = 20_000;
// How long a connection may take from the answer to "connected".
export const CONNECT_TIMEOUT_MS = 20_000;
const POLL_MS = 500;
const PING_MS = 2_000;

export interface Stats {
  fps: number;
  quality: number;
  scale: number;
  mode: string;
  rtt: number;
  cpu: number;
}

export interface SessionEvents {
  state(text: string): void;
  // The session ended; `error` says why when it was not the user's own disconnect.
  ended(error: string | null): void;
  frame(frame: Frame): void;
  track(stream: MediaStream): void;
  stats(stats: Stats): void;
  rtt(ms: number): void;
  clipboardText(text: string): void;
  clipboardImage(base64: string): void;
  // The file channel is open: `files` can be used.
  filesReady(): void;
}

export type StreamMode = "tiles" | "h264";

export class RemoteSession {
  readonly id = crypto.randomUUID();
  files: FileClient | null = null;
  private pc: RTCPeerConnection | null = null;
  private channels = new Map<string, RTCDataChannel>();
  private assembler = new FrameAssembler();
  private timers: number[] = [];
  private ended = false;
  private answered = false;
  private lastSignal = 0;

  constructor(
    private readonly backend: Backend,
    private readonly deviceId: string,
    private readonly events: SessionEvents,
  ) {}

  async connect(): Promise<void> {
    const device = await this.backend.device(this.deviceId);
    if (!device) throw new Error("the device is not among this account's devices");
    if (!device.is_online) throw new Error(`${device.device_name || "the device"} is offline`);
    const pc = new RTCPeerConnection({ iceServers: [] });
    this.pc = pc;
    pc.addTransceiver("video", { direction: "recvonly" });
    pc.ontrack = (event) => {
      if (event.track.kind === "video") this.events.track(new MediaStream([event.track]));
    };
    // "video" carries frames and may lose them; "data" is the default channel (frames when "video" is not open,
    // statistics, clipboard, mode switches); "control" carries input; "file" the file manager.
    this.open("video", { ordered: false, maxRetransmits: 0 });
    this.open("control", {});
    this.open("file", {});
    this.open("data", {});
    // Our candidates follow the offer: the ones gathered before it is stored wait.
    const held: RTCIceCandidate[] = [];
    let offered = false;
    const post = (candidate: RTCIceCandidate) => {
      this.backend
        .signal(this.id, "ice", {
          candidate: candidate.candidate,
          sdpMid: candidate.sdpMid,
          sdpMLineIndex: candidate.sdpMLineIndex,
          usernameFragment: candidate.usernameFragment,
        })
        .catch((error: unknown) => this.fail(String(error)));
    };
    pc.onicecandidate = (event) => {
      const candidate = event.candidate;
      if (!candidate || !candidate.candidate || this.ended) return;
      if (offered) post(candidate);
      else held.push(candidate);
    };
    pc.onconnectionstatechange = () => this.onConnectionState(pc.connectionState);
    this.events.state("Creating the session…");
    await this.backend.createSession(this.id, this.deviceId);
    if ((await this.backend.kickOthers(this.deviceId, this.id)) > 0) this.events.state("Taking the device over…");
    await pc.setLocalDescription(await pc.createOffer());
    await this.backend.signal(this.id, "offer", { type: "offer", sdp: pc.localDescription?.sdp ?? "" });
    offered = true;
    for (const candidate of held.splice(0)) post(candidate);
    this.events.state("Waiting for the agent's answer…");
    this.later(() => {
      if (!this.answered) this.fail(`the agent did not answer within ${ANSWER_TIMEOUT_MS / 1000} seconds`);
    }, ANSWER_TIMEOUT_MS);
    void this.poll();
  }

  // The user's own disconnect.
  async disconnect(): Promise<void> {
    await this.finish(null);
  }

  get connected(): boolean {
    return this.pc?.connectionState === "connected";
  }

  send(label: "control" | "data", message: object): boolean {
    const channel = this.channels.get(label);
    if (!channel || channel.readyState !== "open") return false;
    channel.send(JSON.stringify(message));
    return true;
  }

  setMode(mode: StreamMode, bitrateKbps: number): boolean {
    const message: Record<string, unknown> = { type: "set_mode", mode };
    if (bitrateKbps > 0) message.bitrate = bitrateKbps;
    return this.send("data", message);
  }

  setStreamParams(maxQuality: number, maxFps: number, maxScale: number, h264Kbps: number): boolean {
    return this.send("control", {
      type: "set_stream_params",
      max_quality: maxQuality,
      max_fps: maxFps,
      max_scale: maxScale,
      h264_bitrate_kbps: h264Kbps,
    });
  }

  private open(label: string, options: RTCDataChannelInit): void {
    const pc = this.pc;
    if (!pc) return;
    const channel = pc.createDataChannel(label, options);
    channel.binaryType = "arraybuffer";
    this.channels.set(label, channel);
    if (label === "file") {
      const files = new FileClient(channel);
      channel.onopen = () => {
        this.files = files;
        this.events.filesReady();
      };
      channel.onmessage = (event: MessageEvent<string | ArrayBuffer>) => {
        const message = parseJson(event.data);
        if (message) files.receive(message);
      };
      return;
    }
    channel.onmessage = (event: MessageEvent<string | ArrayBuffer>) => this.onMessage(event.data);
  }

  private onMessage(data: string | ArrayBuffer): void {
    if (typeof data !== "string") {
      const bytes = new Uint8Array(data);
      if (bytes[0] !== 0x7b) {
        const frame = this.assembler.push(bytes);
        if (frame) this.events.frame(frame);
        return;
      }
    }
    const message = parseJson(data);
    if (!message) return;
    if (message.type === "stats") {
      this.events.stats({
        fps: Number(message.fps ?? 0),
        quality: Number(message.quality ?? 0),
        scale: Number(message.scale ?? 0),
        mode: typeof message.mode === "string" ? message.mode : "",
        rtt: Number(message.rtt ?? 0),
        cpu: Number(message.cpu ?? 0),
      });
    } else if (message.type === "clipboard_text" && typeof message.content === "string") {
      this.events.clipboardText(message.content);
    } else if (message.type === "clipboard_image" && typeof message.content === "string") {
      this.events.clipboardImage(message.content);
    } else if (message.t === "pong" && typeof message.ts === "number") {
      this.events.rtt(performance.now() - message.ts);
    }
  }

  private async poll(): Promise<void> {
    while (!this.ended && this.pc && !["connected", "failed", "closed"].includes(this.pc.connectionState)) {
      try {
        for (const row of await this.backend.agentSignals(this.id, this.lastSignal)) {
          this.lastSignal = Math.max(this.lastSignal, row.id);
          await this.onSignal(row.msg_type, row.payload);
        }
      } catch (error) {
        this.fail(String(error));
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
    }
  }

  private async onSignal(kind: string, payload: Record<string, unknown>): Promise<void> {
    const pc = this.pc;
    if (!pc || this.ended) return;
    if (kind === "answer" && !this.answered && typeof payload.sdp === "string") {
      await pc.setRemoteDescription({ type: "answer", sdp: payload.sdp });
      this.answered = true;
      this.events.state("Connecting…");
      this.later(() => {
        if (!this.ended && pc.connectionState !== "connected") {
          this.fail(`no connection to the agent within ${CONNECT_TIMEOUT_MS / 1000} seconds`);
        }
      }, CONNECT_TIMEOUT_MS);
    } else if (kind === "ice" && this.answered && typeof payload.candidate === "string" && payload.candidate) {
      await pc.addIceCandidate({
        candidate: payload.candidate,
        sdpMid: typeof payload.sdpMid === "string" ? payload.sdpMid : null,
        sdpMLineIndex: typeof payload.sdpMLineIndex === "number" ? payload.sdpMLineIndex : null,
      });
    }
  }

  private onConnectionState(state: RTCPeerConnectionState): void {
    if (this.ended) return;
    if (state === "connected") {
      this.events.state("Connected");
      this.backend.setSessionStatus(this.id, "connected").catch((error: unknown) => this.fail(String(error)));
      const ping = window.setInterval(() => this.send("control", { t: "ping", ts: performance.now() }), PING_MS);
      this.timers.push(ping);
    } else if (state === "disconnected" || state === "failed" || state === "closed") {
      void this.lost();
    }
  }

  private async lost(): Promise<void> {
    let kicked = false;
    try {
      kicked = await this.backend.kicked(this.id);
    } catch {
      // the connection's loss is what counts here
    }
    this.fail(kicked ? "another controller took the device over" : "the connection to the agent was lost");
  }

  private later(work: () => void, ms: number): void {
    this.timers.push(window.setTimeout(work, ms));
  }

  private fail(error: string): void {
    void this.finish(error.replace(/^Error: /, ""));
  }

  private async finish(error: string | null): Promise<void> {
    if (this.ended) return;
    this.ended = true;
    for (const timer of this.timers) {
      clearTimeout(timer);
      clearInterval(timer);
    }
    for (const channel of this.channels.values()) channel.close();
    this.pc?.close();
    let reason = error;
    try {
      await this.backend.setSessionStatus(this.id, "ended");
    } catch (statusError) {
      reason = reason ?? String(statusError).replace(/^Error: /, "");
    }
    this.events.ended(reason);
  }
}

function parseJson(data: string | ArrayBuffer): Record<string, unknown> | null {
  try {
    const text = typeof data === "string" ? data : new TextDecoder().decode(data);
    const value: unknown = JSON.parse(text);
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}
