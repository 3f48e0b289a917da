// The agent's output as it streams in. Each new piece becomes a block of its own and the oldest go
// as the kept text passes its bound, so a record costs the page its own size: the text already
// shown is neither built nor laid out again, and text dropped before a frame is never shown.
import { useEffect, useRef } from 'react';
import { oracleOutput, subscribeOracleOutput, type TextTail } from './oracleRun';

export function AgentOutput({ run }: { run: number }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const pre = ref.current;
    if (!pre) return;
    pre.textContent = '';
    // The blocks shown, oldest first from `head`; the first shows the piece numbered `firstId`.
    let nodes: HTMLElement[] = [];
    let head = 0;
    let firstId = 0;
    let tail: TextTail | null = null;
    let cuts = 0;
    const sync = () => {
      const now = oracleOutput();
      if (now !== tail) {
        pre.textContent = '';
        nodes = [];
        head = 0;
        tail = now;
        firstId = now.firstId;
        cuts = now.cuts;
      }
      while (head < nodes.length && firstId < now.firstId) {
        nodes[head++].remove();
        firstId++;
      }
      if (head >= nodes.length) firstId = now.firstId;
      if (cuts !== now.cuts && head < nodes.length) nodes[head].textContent = now.piece(firstId);
      cuts = now.cuts;
      for (let id = firstId + nodes.length - head; id < now.firstId + now.size; id++) {
        const node = document.createElement('div');
        node.textContent = now.piece(id);
        pre.appendChild(node);
        nodes.push(node);
      }
      if (head > 1024 && head * 2 > nodes.length) {
        nodes = nodes.slice(head);
        head = 0;
      }
    };
    sync();
    // Shown once a frame however many records came in it: records that arrive faster than the
    // page draws are added to the kept text only, and what they pushed out is never laid out.
    let frame = 0;
    const unsubscribe = subscribeOracleOutput(() => {
      if (frame === 0) {
        frame = requestAnimationFrame(() => {
          frame = 0;
          sync();
        });
      }
    });
    return () => {
      unsubscribe();
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, [run]);
  return <div ref={ref} className="tq-output" aria-label="Agent output" />;
}
