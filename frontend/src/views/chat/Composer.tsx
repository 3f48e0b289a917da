// The message box: text, images (picked or dropped, checked before sending) and the route.
import { useEffect, useId, useRef, useState, type DragEvent, type KeyboardEvent } from 'react';
import { Button, Notice } from '../../ui';
import { addFiles, LIMITS_TEXT, releasePreview, type PendingImage } from './attachments';
import { RoutePicker } from './RoutePicker';
import type { Routes } from './routes';

export function Composer({
  routes,
  route,
  onRoute,
  running,
  waiting,
  blocked: blockedByView,
  imagesRefused,
  onSend,
  onCancel,
}: {
  routes: Routes;
  route: string | null;
  onRoute: (key: string) => void;
  running: boolean;
  /** The conversation or the routes are still loading: nothing can be sent yet. */
  waiting: boolean;
  /** Why sending is not possible now (shown), or null. */
  blocked: string | null;
  /** Why images cannot go on the chosen route, or null when they can. */
  imagesRefused: string | null;
  /** Resolves true when the turn started; the composer then hands its images over. */
  onSend: (text: string, images: PendingImage[]) => Promise<boolean>;
  onCancel: () => void;
}) {
  const [text, setText] = useState('');
  const [images, setImages] = useState<PendingImage[]>([]);
  const [refused, setRefused] = useState<string[]>([]);
  const [sending, setSending] = useState(false);
  const [dragging, setDragging] = useState(false);
  const picker = useRef<HTMLInputElement>(null);
  const textId = useId();
  const held = useRef(images);
  held.current = images;

  // Previews still in the composer when the view goes away are released with it.
  useEffect(() => () => held.current.forEach(releasePreview), []);

  const blocked = blockedByView ?? (images.length > 0 ? imagesRefused : null);
  const canSend = !running && !waiting && !sending && !blocked && (text.trim().length > 0 || images.length > 0);

  const take = async (files: File[]) => {
    if (files.length === 0) return;
    const result = await addFiles(held.current, files);
    setImages(result.images);
    setRefused(result.refused);
  };

  const submit = async () => {
    if (!canSend) return;
    setSending(true);
    const started = await onSend(text, images);
    setSending(false);
    if (started) {
      setText('');
      setImages([]);
      setRefused([]);
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void submit();
    }
  };

  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    setDragging(false);
    void take([...(event.dataTransfer?.files ?? [])]);
  };

  return (
    <form
      className={dragging ? 'tq-chat-composer tq-chat-composer--drop' : 'tq-chat-composer'}
      aria-label="New message"
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
      onDragOver={(event) => {
        event.preventDefault();
        setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={onDrop}
    >
      <label htmlFor={textId} className="tq-chat-composer__label">
        Message
      </label>
      <textarea
        id={textId}
        className="tq-input tq-chat-composer__text"
        rows={3}
        placeholder="Ask something. Enter sends, Shift+Enter starts a new line."
        value={text}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={onKeyDown}
      />
      {images.length > 0 ? (
        <ul className="tq-chat-pending" aria-label="Images to send">
          {images.map((image) => (
            <li key={image.key} className="tq-chat-pending__item">
              {image.previewUrl ? <img src={image.previewUrl} alt="" className="tq-chat-image" /> : null}
              <span className="tq-small">{image.filename}</span>
              <Button
                tone="quiet"
                aria-label={`Remove ${image.filename}`}
                onClick={() => {
                  releasePreview(image);
                  setImages((list) => list.filter((i) => i.key !== image.key));
                }}
              >
                ×
              </Button>
            </li>
          ))}
        </ul>
      ) : null}
      {refused.map((reason) => (
        <Notice key={reason} tone="error">
          {reason}
        </Notice>
      ))}
      <div className="tq-chat-composer__bar">
        <RoutePicker routes={routes} value={route} disabled={running} onChange={onRoute} />
        <div className="tq-chat-composer__actions">
          <input
            ref={picker}
            type="file"
            accept="image/png,image/jpeg,image/gif,image/webp"
            multiple
            hidden
            aria-label="Image files"
            onChange={(event) => {
              const files = [...(event.target.files ?? [])];
              event.target.value = '';
              void take(files);
            }}
          />
          <Button onClick={() => picker.current?.click()} disabled={running}>
            Attach images
          </Button>
          {running ? (
            <Button tone="danger" onClick={onCancel}>
              Stop
            </Button>
          ) : (
            <Button tone="primary" type="submit" disabled={!canSend}>
              Send
            </Button>
          )}
        </div>
      </div>
      <p className="tq-field__hint">{LIMITS_TEXT} Drop images here or attach them.</p>
      {blocked ? <p className="tq-field__hint tq-chat-blocked">{blocked}</p> : null}
    </form>
  );
}
