-- Remote-control backend: approvals, devices, connection requests and their signalling rows.
--
-- Who may do what (see backend/README.md for the reasoning):
--   authenticated  a signed-in user: their own approval row (read), their own devices, and the
--                  sessions and signalling rows of their own devices (controllers and dashboard).
--   anon           the public key the host agent uses for presence and session signalling:
--                  only the columns and rows that those requests touch, and only the writes
--                  the agent makes (presence, the answer, "agent" answer/ice rows, "ended").
--   service_role   administration (approving accounts); bypasses row-level security.

create schema if not exists private;
revoke all on schema private from public;
grant usage on schema private to anon, authenticated, service_role;

-- ---------------------------------------------------------------------------------------------
-- Tables

create table public.user_approvals (
    user_id uuid primary key references auth.users (id) on delete cascade,
    approved boolean not null default false,
    approved_at timestamptz,
    created_at timestamptz not null default now()
);

create table public.remote_devices (
    device_id text primary key check (length(device_id) between 1 and 200),
    device_name text not null default '',
    platform text,
    arch text,
    owner_id uuid not null references auth.users (id) on delete cascade,
    is_online boolean not null default false,
    last_seen timestamptz,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);
create index remote_devices_owner_idx on public.remote_devices (owner_id);

-- Desktop controller: one row per connection request; the agent fills in the answer.
create table public.webrtc_sessions (
    session_id uuid primary key default gen_random_uuid(),
    device_id text not null references public.remote_devices (device_id) on delete cascade,
    offer text,
    answer text,
    status text not null default 'pending'
        check (status in ('pending', 'answered', 'connected', 'ended', 'kicked')),
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);
create index webrtc_sessions_device_idx on public.webrtc_sessions (device_id, created_at desc);

-- Web dashboard: one row per session, tied to a device; signalling travels in session_signaling.
create table public.remote_sessions (
    id uuid primary key default gen_random_uuid(),
    device_id text not null references public.remote_devices (device_id) on delete cascade,
    pin text,
    status text not null default 'pending'
        check (status in ('pending', 'connected', 'ended', 'kicked')),
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);
create index remote_sessions_device_idx on public.remote_sessions (device_id);

create table public.session_signaling (
    id bigint generated always as identity primary key,
    session_id uuid not null references public.remote_sessions (id) on delete cascade,
    from_side text not null check (from_side in ('dashboard', 'agent')),
    msg_type text not null check (msg_type in ('offer', 'answer', 'ice', 'kick')),
    payload jsonb not null default '{}'::jsonb,
    -- clock_timestamp keeps rows written in one transaction in insertion order.
    created_at timestamptz not null default clock_timestamp()
);
create index session_signaling_session_idx on public.session_signaling (session_id, created_at);
create index session_signaling_type_idx on public.session_signaling (msg_type, from_side, created_at desc);

-- ---------------------------------------------------------------------------------------------
-- Helpers used by the policies. They run as their owner so that a policy can look at another
-- table without that table's own policies getting in the way; they live outside the API schema.

create function private.touch_updated_at() returns trigger
language plpgsql set search_path = '' as $$
begin
    new.updated_at := now();
    return new;
end $$;

create trigger remote_devices_touch before update on public.remote_devices
    for each row execute function private.touch_updated_at();
create trigger webrtc_sessions_touch before update on public.webrtc_sessions
    for each row execute function private.touch_updated_at();
create trigger remote_sessions_touch before update on public.remote_sessions
    for each row execute function private.touch_updated_at();

create function private.owns_device(p_device_id text) returns boolean
language sql stable security definer set search_path = '' as $$
    select exists (
        select 1 from public.remote_devices d
        where d.device_id = p_device_id and d.owner_id = auth.uid()
    )
$$;

create function private.owns_session(p_session_id uuid) returns boolean
language sql stable security definer set search_path = '' as $$
    select exists (
        select 1 from public.remote_sessions s
        join public.remote_devices d on d.device_id = s.device_id
        where s.id = p_session_id and d.owner_id = auth.uid()
    )
$$;

-- The agent may read a dashboard session's rows until the session has ended ...
create function private.session_not_ended(p_session_id uuid) returns boolean
language sql stable security definer set search_path = '' as $$
    select exists (
        select 1 from public.remote_sessions s where s.id = p_session_id and s.status <> 'ended'
    )
$$;

-- ... and write into it only while it is pending or connected.
create function private.session_open(p_session_id uuid) returns boolean
language sql stable security definer set search_path = '' as $$
    select exists (
        select 1 from public.remote_sessions s
        where s.id = p_session_id and s.status in ('pending', 'connected')
    )
$$;

-- Every new account starts unapproved; an administrator sets approved.
create function private.create_user_approval() returns trigger
language plpgsql security definer set search_path = '' as $$
begin
    insert into public.user_approvals (user_id) values (new.id) on conflict do nothing;
    return new;
end $$;

create trigger on_auth_user_created after insert on auth.users
    for each row execute function private.create_user_approval();

revoke all on all functions in schema private from public, anon, authenticated, service_role;
grant execute on function private.owns_device(text), private.owns_session(uuid) to authenticated;
grant execute on function private.session_not_ended(uuid), private.session_open(uuid) to anon;

-- ---------------------------------------------------------------------------------------------
-- Kick check for the agent: a session is kicked when its dashboard wrote a "kick" row or a
-- controller set its status to "kicked". Unknown or malformed identifiers are simply not kicked.

create function public.check_session_kicked(p_session_id text) returns json
language plpgsql stable security definer set search_path = '' as $$
declare
    sid uuid;
begin
    begin
        sid := p_session_id::uuid;
    exception when invalid_text_representation then
        return json_build_object('kicked', false);
    end;
    return json_build_object('kicked',
        exists (select 1 from public.session_signaling s where s.session_id = sid and s.msg_type = 'kick')
        or exists (select 1 from public.remote_sessions r where r.id = sid and r.status = 'kicked')
        or exists (select 1 from public.webrtc_sessions w where w.session_id = sid and w.status = 'kicked'));
end $$;

revoke all on function public.check_session_kicked(text) from public, anon, authenticated, service_role;
grant execute on function public.check_session_kicked(text) to anon, authenticated, service_role;

-- ---------------------------------------------------------------------------------------------
-- Privileges. Supabase grants every API role everything on new public tables; take that back
-- and give each role what it needs. Row-level security then picks the rows.

revoke all on public.user_approvals, public.remote_devices, public.webrtc_sessions,
    public.remote_sessions, public.session_signaling from anon, authenticated;
grant all on public.user_approvals, public.remote_devices, public.webrtc_sessions,
    public.remote_sessions, public.session_signaling to service_role;

grant select on public.user_approvals to authenticated;
grant select, insert, update, delete on public.remote_devices to authenticated;
grant select, insert, update, delete on public.webrtc_sessions to authenticated;
grant select, insert, update, delete on public.remote_sessions to authenticated;
grant select, insert, delete on public.session_signaling to authenticated;

-- Presence: heartbeat and offline update one device found by its identifier.
grant select (device_id), update (is_online, last_seen) on public.remote_devices to anon;
-- Controller requests: read pending rows ("select=*"), store the answer.
grant select on public.webrtc_sessions to anon;
grant update (answer, status) on public.webrtc_sessions to anon;
-- Dashboard sessions: the device check reads id, pin and status; clean-up marks "ended".
grant select (id, device_id, pin, status), update (status) on public.remote_sessions to anon;
-- Signalling rows: read the dashboard's rows ("select=*"), write answer and ice rows.
grant select on public.session_signaling to anon;
grant insert (session_id, from_side, msg_type, payload) on public.session_signaling to anon;

-- ---------------------------------------------------------------------------------------------
-- Row-level security

alter table public.user_approvals enable row level security;
alter table public.remote_devices enable row level security;
alter table public.webrtc_sessions enable row level security;
alter table public.remote_sessions enable row level security;
alter table public.session_signaling enable row level security;

create policy "own approval" on public.user_approvals
    for select to authenticated using (user_id = auth.uid());

-- A device belongs to whoever registered it first; another account cannot take it over.
-- The owner releases a device by deleting its row (which also deletes its sessions).
create policy "own devices: read" on public.remote_devices
    for select to authenticated using (owner_id = auth.uid());
create policy "own devices: register" on public.remote_devices
    for insert to authenticated with check (owner_id = auth.uid());
create policy "own devices: change" on public.remote_devices
    for update to authenticated using (owner_id = auth.uid()) with check (owner_id = auth.uid());
create policy "own devices: remove" on public.remote_devices
    for delete to authenticated using (owner_id = auth.uid());
create policy "agent: find device" on public.remote_devices
    for select to anon using (true);
create policy "agent: presence" on public.remote_devices
    for update to anon using (true) with check (true);

create policy "own controller sessions" on public.webrtc_sessions
    for all to authenticated
    using (private.owns_device(device_id)) with check (private.owns_device(device_id));
-- The agent sees requests that wait for an answer (and the answer it just stored), answers once.
create policy "agent: pending requests" on public.webrtc_sessions
    for select to anon using (status in ('pending', 'answered'));
create policy "agent: answer" on public.webrtc_sessions
    for update to anon using (status = 'pending') with check (status = 'answered');

create policy "own dashboard sessions" on public.remote_sessions
    for all to authenticated
    using (private.owns_device(device_id)) with check (private.owns_device(device_id));
create policy "agent: session check" on public.remote_sessions
    for select to anon using (true);
create policy "agent: end session" on public.remote_sessions
    for update to anon using (true) with check (status = 'ended');

create policy "own signalling: read" on public.session_signaling
    for select to authenticated using (private.owns_session(session_id));
create policy "own signalling: dashboard rows" on public.session_signaling
    for insert to authenticated
    with check (from_side = 'dashboard' and msg_type in ('offer', 'ice', 'kick')
                and private.owns_session(session_id));
create policy "own signalling: remove" on public.session_signaling
    for delete to authenticated using (private.owns_session(session_id));
create policy "agent: dashboard rows" on public.session_signaling
    for select to anon using (from_side = 'dashboard' and private.session_not_ended(session_id));
create policy "agent: answer and candidates" on public.session_signaling
    for insert to anon
    with check (from_side = 'agent' and msg_type in ('answer', 'ice') and private.session_open(session_id));
