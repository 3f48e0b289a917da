// The agent's output as it streams in. Each new piece becomes a text node of its own and the oldest
// go as the kept text passes its bound, so a record costs the page its own size, never the whole
// text again.
import { useEffect, useRef } from 'react';
import { oracleOutput, subscribeOracleOutput, type TextTail } from './oracleRun';

export function AgentOutput({ run }: { run: number }) {
  const ref = useRef<HTMLPreElement>(null);
  useEffect(() => {
    const pre = ref.current;
    if (!pre) return;
    pre.textContent = '';
    // The nodes shown, oldest first from `head`, and the number of the piece each shows.
    let nodes: Text[] = [];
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
      if (cuts !== now.cuts && head < nodes.length) nodes[head].data = now.piece(firstId);
      cuts = now.cuts;
      for (let id = firstId + nodes.length - head; id < now.firstId + now.size; id++) {
        const node = document.createTextNode(now.piece(id));
        pre.appendChild(node);
        nodes.push(node);
      }
      if (head > 1024 && head * 2 > nodes.length) {
        nodes = nodes.slice(head);
        head = 0;
      }
    };
    sync();
    return subscribeOracleOutput(sync);
  }, [run]);
  return <pre ref={ref} className="tq-output" aria-label="Agent output" />;
}
