// The chat page's pure parts: what a composed message sends (attachments joined into attachedText, one image
// as bare Base64), the token line of an answer, and the conversation list's order and labels.
import { t } from '../../../lib/i18n.svelte';

/** At most this many attachments go with one message. */
export const MAX_ATTACHMENTS = 10;
/** At most this many characters of attached text go with one message (the native limit of a whole message). */
export const MAX_ATTACHED_CHARS = 100000;

export interface Attachment {
  attachment_type: 'text' | 'image' | 'audio';
  display_name: string;
  content_text: string | null;
  image_base64: string | null;
  audio_base64: string | null;
  file_size: number;
}

export interface ChatMessage {
  role: 'user' | 'assistant' | 'system';
  content: string;
  timestamp: number;
  token_usage: { prompt_tokens: number; completion_tokens: number; total_tokens: number } | null;
}

export interface Conversation {
  id: string;
  title: string;
  connection_id: string;
  system_prompt: string | null;
  messages: ChatMessage[];
  user_configured: boolean;
  created_at: string;
  updated_at: string;
}

export interface ConversationSummary {
  id: string;
  title: string;
  connection_id: string;
  message_count: number;
  send_pending: boolean;
  user_configured: boolean;
  created_at: string;
  updated_at: string;
}

export interface SendArgs {
  conversationId: string;
  content: string;
  attachedText?: string;
  imageBase64?: string;
}

/** The Base64 part of a data URL ("data:image/png;base64,AAAA" → "AAAA"); the text itself when it has no comma. */
export function bareBase64(dataUrl: string): string {
  const comma = dataUrl.indexOf(',');
  return comma >= 0 ? dataUrl.slice(comma + 1) : dataUrl;
}

/** Refuses an attachment the composer cannot take next to the ones it holds: the error text, or null. */
export function attachmentRefusal(held: Attachment[], next: Attachment): string | null {
  if (held.length >= MAX_ATTACHMENTS) return t('chat.attachment_limit', { max: MAX_ATTACHMENTS });
  if (next.attachment_type === 'image' && held.some((a) => a.attachment_type === 'image'))
    return t('chat.one_image_per_message');
  if (next.attachment_type === 'text') {
    const used = held.reduce((n, a) => n + (a.content_text?.length ?? 0), 0);
    if (used + (next.content_text?.length ?? 0) > MAX_ATTACHED_CHARS)
      return t('chat.attachment_text_too_long', { name: next.display_name, max: MAX_ATTACHED_CHARS });
  }
  return null;
}

/** The text attachments as one text: each under a line naming its file, separated by a blank line. */
export function attachedText(held: Attachment[]): string {
  return held
    .filter((a) => a.attachment_type === 'text' && a.content_text !== null)
    .map((a) => `[${t('chat.attached_file_label')}: ${a.display_name}]\n${a.content_text}`)
    .join('\n\n');
}

/** The arguments of send_chat_message for a typed text, the held attachments and audio transcripts. */
export function sendArgs(conversationId: string, typed: string, held: Attachment[], transcripts: string[] = []): SendArgs {
  const parts = [typed, ...transcripts.map((text) => `[${t('chat.transcribed_audio_label')}]\n${text}`)].filter((p) => p !== '');
  const args: SendArgs = { conversationId, content: parts.join('\n\n') };
  const attached = attachedText(held);
  if (attached) args.attachedText = attached;
  const image = held.find((a) => a.attachment_type === 'image' && a.image_base64);
  if (image?.image_base64) args.imageBase64 = bareBase64(image.image_base64);
  return args;
}

/** "in 12 · out 30 · total 42" for an answer with token counts, else "". */
export function tokenText(message: ChatMessage): string {
  const u = message.token_usage;
  if (!u) return '';
  return `${t('chat.token_in')} ${u.prompt_tokens} · ${t('chat.token_out')} ${u.completion_tokens} · ${t('chat.token_total')} ${u.total_tokens}`;
}

/** The list label of a conversation: its title, else the "new conversation" text. */
export function conversationLabel(c: { title: string }): string {
  return c.title.trim() ? c.title : t('chat.new_conversation');
}

/** A file size for the attachment chips: "812 B", "14.2 KB", "3.1 MB". */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}
