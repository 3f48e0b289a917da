// Typed wrappers over the back-end commands the views use. Argument names are the
// commands' own (camel case where the command takes it so).
import { invoke } from './bridge';

/** One entry of a chat-session list. */
export interface ChatSessionSummary {
  session_id: string;
  title: string;
  message_count: number;
  updated_at: string;
  archived_at: string | null;
}

export const APP_ICONS = ['stamp', 'paper', 'graphite', 'classic'] as const;
export type AppIconId = (typeof APP_ICONS)[number];

export const getSetting = (key: string) => invoke<string | null>('get_setting', { key });

export const setSetting = (key: string, value: string) =>
  invoke<null>('set_setting', { key, value });

export const setAppIcon = (iconId: AppIconId) => invoke<string>('set_app_icon', { iconId });

export const chatSessionsList = (options: { limit?: number; archived?: boolean } = {}) =>
  invoke<ChatSessionSummary[]>('chat_sessions_list', options);

export const chatSessionArchive = (sessionId: string) =>
  invoke<boolean>('chat_session_archive', { sessionId });

export const chatSessionRestore = (sessionId: string) =>
  invoke<boolean>('chat_session_restore', { sessionId });

export const chatSessionsArchiveAll = () => invoke<number>('chat_sessions_archive_all');
