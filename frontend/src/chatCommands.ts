// Typed wrappers over the commands the chat view uses beyond the session list (which lives in
// commands.ts). Argument names are the commands' own.
import { Channel, invoke } from './bridge';
export { anthropicStatus, getResidency, type AnthropicStatus, type ResidencySnapshot, type SlotState, type SlotView } from './commands';

/** A stored image: `id` is the SHA-256 of its bytes. */
export interface ChatAttachmentRef {
  id: string;
  filename: string;
  mediaType: string;
}

/** An image on its way to the store, as a base64 data URL of its own media type. */
export interface ChatAttachmentUpload {
  filename: string;
  mediaType: string;
  dataUrl: string;
}

export interface HydratedChatAttachment extends ChatAttachmentRef {
  dataUrl: string;
}

/** One transcript message, as chat_stream reads it and as sessions are saved. */
export interface ChatMsg {
  role: string;
  content: string;
  attachments?: ChatAttachmentRef[];
}

export interface DesktopChatSession {
  session_id: string;
  messages: unknown;
  updated_at: string;
}

/** One record on a chat turn's channel; `Done` is always the last. */
export type ChatEvent =
  | { type: 'Chunk'; text: string }
  | { type: 'ReplaceChunk'; text: string }
  | { type: 'ReasoningChunk'; text: string }
  | { type: 'ToolCall'; name: string; args: unknown }
  | { type: 'ToolResult'; name: string; ok: boolean; result: unknown }
  | { type: 'SidekickEvent'; mode: string; stage: string; detail: string }
  | { type: 'Error'; message: string }
  | { type: 'Done' };

export interface AnthropicModel {
  id: string;
  label: string;
  detail: string;
}

export interface CancelReply {
  session_id: string;
  status: 'cancelling' | 'cancellation_queued' | 'idle' | string;
}

export const chatSessionGet = (sessionId: string) =>
  invoke<DesktopChatSession | null>('chat_session_get', { sessionId });

export const chatSessionLatest = () => invoke<DesktopChatSession | null>('chat_session_latest');

export const chatSessionSave = (sessionId: string, messages: ChatMsg[]) =>
  invoke<null>('chat_session_save', { sessionId, messages });

export const chatAttachmentsStore = (sessionId: string, attachments: ChatAttachmentUpload[]) =>
  invoke<ChatAttachmentRef[]>('chat_attachments_store', { sessionId, attachments });

export const chatAttachmentsHydrate = (sessionId: string, attachments: ChatAttachmentRef[]) =>
  invoke<HydratedChatAttachment[]>('chat_attachments_hydrate', { sessionId, attachments });

export const anthropicModels = () => invoke<AnthropicModel[]>('anthropic_models');


/**
 * Runs one turn. Records arrive on `onEvent`; the reply comes once the turn has ended, or is
 * an error when the turn could not start (nothing is sent on the channel then).
 */
export const chatStream = (args: {
  messages: ChatMsg[];
  route: string;
  slotId?: number;
  sessionId: string;
  onEvent: Channel<ChatEvent>;
}) => invoke<null>('chat_stream', args);

export const conversationRuntimeCancel = (sessionId: string) =>
  invoke<CancelReply>('conversation_runtime_cancel', { sessionId });
