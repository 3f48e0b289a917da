// Typed wrappers for desktop sign-in, the command-line account and the gateway setup snapshot.
// No answer here carries a token: the session names user, organisation, e-mail and expiry.
import { invoke } from './bridge';

export interface SessionMeta {
  user_id: string;
  org_id: string | null;
  email: string | null;
  name: string | null;
  access_token_expires_at: number;
}

/** The session fields come only when signed in. */
export interface SessionStatus extends Partial<SessionMeta> {
  ok: boolean;
  configured: boolean;
  signed_in: boolean;
}

export interface LoginAnswer {
  ok: boolean;
  session: SessionMeta & { gateway_url?: string };
}

export interface AccountStatus {
  ok: boolean;
  configured: boolean;
  signed_in: boolean;
  auth_mode: string | null;
  org_id: string | null;
  project_slug: string | null;
  api_key_suffix: string | null;
  gateway_url: string;
  source: string;
}

export interface SetupProject {
  id: string;
  slug: string;
  name: string;
}

export interface SetupInfo {
  connected: boolean;
  reason: string | null;
  gateway_url: string;
  org_id: string | null;
  api_key_suffix: string | null;
  keys_count: number;
  projects: SetupProject[];
  models: { id: string; display_name: string }[];
}

export const authLogin = () => invoke<LoginAnswer>('auth_login');
export const authSessionStatus = () => invoke<SessionStatus>('auth_session_status');
export const authLogout = () => invoke<{ ok: boolean }>('auth_logout');

export const accountStatus = () => invoke<AccountStatus>('account_status');
export const accountLoginSend = (email: string) => invoke<string>('account_login_send', { email });
export const accountLoginCode = (code: string) => invoke<string>('account_login_code', { code });
export const accountLogout = () => invoke<string>('account_logout');
// The tool's own JSON, or null when it printed none.
export const accountKeys = () => invoke<unknown>('account_keys');
export const accountCaptures = () => invoke<unknown>('account_captures');
export const accountPlatforms = () => invoke<unknown>('account_platforms');

export const setupInfo = () => invoke<SetupInfo>('setup_info');
