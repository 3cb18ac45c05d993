-- Local stand-in for what a hosted Supabase project already has before our migrations run:
-- the API roles, the auth schema with its users and refresh tokens, auth.uid() and friends,
-- and the default grants Supabase gives the API roles in the public schema (our migrations
-- take those back table by table, so they must be in place here too for the local run to
-- behave like the hosted one). Applied once per local cluster, as the superuser.

create role anon nologin noinherit;
create role authenticated nologin noinherit;
create role service_role nologin noinherit bypassrls;
-- The REST server logs in as authenticator and switches to one of the three API roles per request.
create role authenticator login noinherit;
grant anon, authenticated, service_role to authenticator;
-- The auth endpoints log in as the owner of the auth schema.
create role supabase_auth_admin login noinherit createrole;

create schema extensions;
create extension pgcrypto with schema extensions;
grant usage on schema extensions to anon, authenticated, service_role, supabase_auth_admin;

create schema auth authorization supabase_auth_admin;
grant usage on schema auth to anon, authenticated, service_role;

create table auth.users (
    id uuid primary key default gen_random_uuid(),
    aud text not null default 'authenticated',
    role text not null default 'authenticated',
    email text not null unique,
    encrypted_password text not null,
    email_confirmed_at timestamptz,
    last_sign_in_at timestamptz,
    raw_app_meta_data jsonb not null default '{"provider": "email", "providers": ["email"]}',
    raw_user_meta_data jsonb not null default '{}',
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);
alter table auth.users owner to supabase_auth_admin;

-- Refresh tokens are stored as SHA-256 digests; the token itself only travels to the client.
create table auth.refresh_tokens (
    id bigint generated always as identity primary key,
    token_hash text not null unique,
    user_id uuid not null references auth.users (id) on delete cascade,
    revoked boolean not null default false,
    created_at timestamptz not null default now()
);
create index on auth.refresh_tokens (user_id);
alter table auth.refresh_tokens owner to supabase_auth_admin;

-- The same helpers as Supabase's: they read the claims the REST server sets for each request.
create function auth.jwt() returns jsonb language sql stable as $$
    select coalesce(nullif(current_setting('request.jwt.claims', true), '')::jsonb, '{}'::jsonb)
$$;
create function auth.uid() returns uuid language sql stable as $$
    select nullif(auth.jwt() ->> 'sub', '')::uuid
$$;
create function auth.role() returns text language sql stable as $$
    select auth.jwt() ->> 'role'
$$;
create function auth.email() returns text language sql stable as $$
    select auth.jwt() ->> 'email'
$$;
alter function auth.jwt() owner to supabase_auth_admin;
alter function auth.uid() owner to supabase_auth_admin;
alter function auth.role() owner to supabase_auth_admin;
alter function auth.email() owner to supabase_auth_admin;
grant execute on function auth.jwt(), auth.uid(), auth.role(), auth.email() to anon, authenticated, service_role;

-- Supabase's defaults for objects that the project's migrations create in public.
grant usage on schema public to anon, authenticated, service_role;
alter default privileges for role postgres in schema public grant all on tables to anon, authenticated, service_role;
alter default privileges for role postgres in schema public grant all on sequences to anon, authenticated, service_role;
alter default privileges for role postgres in schema public grant all on functions to anon, authenticated, service_role;
