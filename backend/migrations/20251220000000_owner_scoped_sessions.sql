-- Devices, connection requests and signalling rows belong to their owner alone, and only approved
-- accounts reach them.
--
-- The host agent sends the signed-in owner's access token with its session and presence requests,
-- so the public (anon) key no longer needs, and no longer has, any access to these tables or to the
-- kick check. An account that signed up but was never approved (or whose approval was withdrawn)
-- can neither register devices nor create or answer sessions, nor read any of it.
--
-- Dashboard discovery lists the open offers of one device (dashboard_offers), so that offers for
-- other devices, however many, never push an offer out of the agent's window.

-- ---------------------------------------------------------------------------------------------
-- Approval

create function private.approved() returns boolean
language sql stable security definer set search_path = '' as $$
    select exists (
        select 1 from public.user_approvals a where a.user_id = auth.uid() and a.approved
    )
$$;

-- Ownership counts only for an approved owner.
create or replace function private.owns_device(p_device_id text) returns boolean
language sql stable security definer set search_path = '' as $$
    select exists (
        select 1 from public.remote_devices d
        join public.user_approvals a on a.user_id = d.owner_id and a.approved
        where d.device_id = p_device_id and d.owner_id = auth.uid()
    )
$$;

create or replace function private.owns_session(p_session_id uuid) returns boolean
language sql stable security definer set search_path = '' as $$
    select exists (
        select 1 from public.remote_sessions s
        join public.remote_devices d on d.device_id = s.device_id
        join public.user_approvals a on a.user_id = d.owner_id and a.approved
        where s.id = p_session_id and d.owner_id = auth.uid()
    )
$$;

revoke all on function private.approved() from public, anon, authenticated, service_role;
revoke all on function private.session_open(uuid) from anon;
grant execute on function private.approved(), private.session_open(uuid) to authenticated;

-- ---------------------------------------------------------------------------------------------
-- Nothing for the public key

drop policy "agent: find device" on public.remote_devices;
drop policy "agent: presence" on public.remote_devices;
drop policy "agent: pending requests" on public.webrtc_sessions;
drop policy "agent: answer" on public.webrtc_sessions;
drop policy "agent: session check" on public.remote_sessions;
drop policy "agent: end session" on public.remote_sessions;
drop policy "agent: dashboard rows" on public.session_signaling;
drop policy "agent: answer and candidates" on public.session_signaling;
drop function private.session_not_ended(uuid);

-- Revoking the table privileges takes the column privileges with them.
revoke all on public.user_approvals, public.remote_devices, public.webrtc_sessions,
    public.remote_sessions, public.session_signaling from anon;

-- ---------------------------------------------------------------------------------------------
-- The owner's devices, for approved owners only

drop policy "own devices: read" on public.remote_devices;
drop policy "own devices: register" on public.remote_devices;
drop policy "own devices: change" on public.remote_devices;
drop policy "own devices: remove" on public.remote_devices;

create policy "own devices: read" on public.remote_devices
    for select to authenticated using (owner_id = auth.uid() and (select private.approved()));
create policy "own devices: register" on public.remote_devices
    for insert to authenticated with check (owner_id = auth.uid() and (select private.approved()));
create policy "own devices: change" on public.remote_devices
    for update to authenticated
    using (owner_id = auth.uid() and (select private.approved()))
    with check (owner_id = auth.uid() and (select private.approved()));
create policy "own devices: remove" on public.remote_devices
    for delete to authenticated using (owner_id = auth.uid() and (select private.approved()));

-- Sessions and signalling rows already go through owns_device and owns_session (approval included
-- above). The agent, signed in as the owner, adds its answer and candidates to a session that is
-- still open.
create policy "own signalling: agent rows" on public.session_signaling
    for insert to authenticated
    with check (from_side = 'agent' and msg_type in ('answer', 'ice')
                and private.owns_session(session_id) and private.session_open(session_id));

-- ---------------------------------------------------------------------------------------------
-- Kick check: answers only about the caller's own sessions (anything else is not kicked).

create or replace function public.check_session_kicked(p_session_id text) returns json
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
        (private.owns_session(sid)
         and (exists (select 1 from public.session_signaling s where s.session_id = sid and s.msg_type = 'kick')
              or exists (select 1 from public.remote_sessions r where r.id = sid and r.status = 'kicked')))
        or exists (select 1 from public.webrtc_sessions w
                   where w.session_id = sid and w.status = 'kicked' and private.owns_device(w.device_id)));
end $$;

revoke all on function public.check_session_kicked(text) from public, anon, authenticated, service_role;
grant execute on function public.check_session_kicked(text) to authenticated;

-- ---------------------------------------------------------------------------------------------
-- Dashboard discovery: the ten newest dashboard offers of sessions of one device that are neither
-- connected nor ended. Runs with the caller's rights, so the row-level security above applies.

create function public.dashboard_offers(p_device_id text) returns setof public.session_signaling
language sql stable set search_path = '' as $$
    select s.*
    from public.session_signaling s
    join public.remote_sessions r on r.id = s.session_id
    where r.device_id = p_device_id and r.status not in ('connected', 'ended')
      and s.msg_type = 'offer' and s.from_side = 'dashboard'
    order by s.created_at desc
    limit 10
$$;

revoke all on function public.dashboard_offers(text) from public, anon, authenticated, service_role;
grant execute on function public.dashboard_offers(text) to authenticated, service_role;
