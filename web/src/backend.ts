// The backend: supabase-js for the sign-in and the tables. Everything here runs with the signed-in user's token, so
// the backend's row-level security shows the user their own devices and sessions only.
import { createClient, type Session } from "@supabase/supabase-js";

export interface Settings {
  url: string;
  anonKey: string;
}

export interface Device {
  device_id: string;
  device_name: string;
  platform: string | null;
  arch: string | null;
  is_online: boolean;
  last_seen: string | null;
}

export interface SignalRow {
  id: number;
  session_id: string;
  from_side: string;
  msg_type: string;
  payload: Record<string, unknown>;
}

// A device counts as online while its heartbeat (every 30 s) is fresh; an agent that died without saying so drops
// out after this long.
export const ONLINE_WITHIN_MS = 90_000;

export function isOnline(device: Device, now = Date.now()): boolean {
  if (!device.is_online || !device.last_seen) return false;
  return now - Date.parse(device.last_seen) < ONLINE_WITHIN_MS;
}

// The page finds the backend in config.json beside it: {"url": ..., "anonKey": ...}; without "url" the backend is
// the page's own origin (the local backend serves the dashboard itself).
export async function loadSettings(): Promise<Settings> {
  const response = await fetch("config.json", { cache: "no-store" });
  if (!response.ok) throw new Error(`config.json: HTTP ${response.status}`);
  const config = (await response.json()) as Partial<Settings>;
  if (typeof config.anonKey !== "string" || !config.anonKey) throw new Error("config.json: no anonKey");
  return { url: typeof config.url === "string" && config.url ? config.url : location.origin, anonKey: config.anonKey };
}

function failed(what: string, error: { message: string } | null): Error {
  return new Error(`${what}: ${error?.message ?? "unknown error"}`);
}

function makeClient(settings: Settings) {
  return createClient(settings.url, settings.anonKey, {
    auth: { persistSession: true, autoRefreshToken: true, detectSessionInUrl: false },
  });
}

export class Backend {
  readonly client: ReturnType<typeof makeClient>;

  constructor(settings: Settings) {
    this.client = makeClient(settings);
  }

  async session(): Promise<Session | null> {
    const { data, error } = await this.client.auth.getSession();
    if (error) throw failed("could not read the sign-in", error);
    return data.session;
  }

  async signIn(email: string, password: string): Promise<Session> {
    const { data, error } = await this.client.auth.signInWithPassword({ email, password });
    if (error || !data.session) throw failed("sign-in failed", error);
    return data.session;
  }

  async signOut(): Promise<void> {
    const { error } = await this.client.auth.signOut();
    if (error) throw failed("sign-out failed", error);
  }

  // Whether an administrator approved the account (an account without a row is not approved).
  async approved(userId: string): Promise<boolean> {
    const { data, error } = await this.client.from("user_approvals").select("approved").eq("user_id", userId);
    if (error) throw failed("could not read the account's approval", error);
    const rows = data as { approved: boolean }[];
    return rows.length > 0 && rows[0].approved;
  }

  async devices(): Promise<Device[]> {
    const { data, error } = await this.client
      .from("remote_devices")
      .select("device_id,device_name,platform,arch,is_online,last_seen")
      .order("device_name", { ascending: true });
    if (error) throw failed("could not read the devices", error);
    return data;
  }

  async device(deviceId: string): Promise<Device | null> {
    const { data, error } = await this.client
      .from("remote_devices")
      .select("device_id,device_name,platform,arch,is_online,last_seen")
      .eq("device_id", deviceId);
    if (error) throw failed("could not read the device", error);
    const rows = data as Device[];
    return rows[0] ?? null;
  }

  async createSession(sessionId: string, deviceId: string): Promise<void> {
    const { error } = await this.client
      .from("remote_sessions")
      .insert({ id: sessionId, device_id: deviceId, status: "pending" });
    if (error) throw failed("could not create the session", error);
  }

  // Whether another controller took the session's device over (it left a "kick" row for the session).
  async kicked(sessionId: string): Promise<boolean> {
    const { data, error } = await this.client
      .from("session_signaling")
      .select("id")
      .eq("session_id", sessionId)
      .eq("msg_type", "kick")
      .limit(1);
    if (error) throw failed("could not read the session", error);
    return data.length > 0;
  }

  // Takes the device over: every other session of it that is still open gets a "kick" row and the status "kicked",
  // which tells the agent to end it (it takes no new offer while one is connected).
  async kickOthers(deviceId: string, sessionId: string): Promise<number> {
    const { data, error } = await this.client
      .from("remote_sessions")
      .select("id")
      .eq("device_id", deviceId)
      .in("status", ["pending", "connected"])
      .neq("id", sessionId);
    if (error) throw failed("could not read the device's sessions", error);
    const others = data as { id: string }[];
    for (const other of others) {
      await this.signal(other.id, "kick", { reason: "taken over", session_id: sessionId });
      const { error: statusError } = await this.client
        .from("remote_sessions")
        .update({ status: "kicked" })
        .eq("id", other.id);
      if (statusError) throw failed("could not mark the earlier session kicked", statusError);
    }
    return others.length;
  }

  async setSessionStatus(sessionId: string, status: "connected" | "ended"): Promise<void> {
    const { error } = await this.client.from("remote_sessions").update({ status }).eq("id", sessionId);
    if (error) throw failed(`could not mark the session ${status}`, error);
  }

  async signal(sessionId: string, msgType: "offer" | "ice" | "kick", payload: object): Promise<void> {
    const { error } = await this.client
      .from("session_signaling")
      .insert({ session_id: sessionId, from_side: "dashboard", msg_type: msgType, payload });
    if (error) throw failed(`could not send the ${msgType}`, error);
  }

  // The agent's rows of a session ("answer", "ice") with an id above `afterId`, oldest first.
  async agentSignals(sessionId: string, afterId: number): Promise<SignalRow[]> {
    const { data, error } = await this.client
      .from("session_signaling")
      .select("id,session_id,from_side,msg_type,payload")
      .eq("session_id", sessionId)
      .eq("from_side", "agent")
      .gt("id", afterId)
      .order("id", { ascending: true })
      .limit(50);
    if (error) throw failed("could not read the agent's answer", error);
    return data;
  }
}
