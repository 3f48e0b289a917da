// Oracle tasks: propose one for a workload, approve it by editing its task file, then run it
// with the coding agent's lines streaming in, and read its report.
import { useEffect, useRef, useState } from 'react';
import { Channel } from '../../bridge';
import {
  MAX_ORACLE_PROMPT,
  ORACLE_KINDS,
  proposeOracleTask,
  runOracleTask,
  type OracleEvent,
  type OracleReport,
  type OracleTask,
} from '../../oracleCommands';
import { Badge, Button, Facts, formatTime, Notice, Output, Section, SelectField, TextField } from '../../ui';
import { useCommand } from '../../useCommand';

const KIND_TEXT: Record<string, string> = {
  summarize_failures: 'Summarise failures',
  propose_next_target: 'Propose the next target',
  diagnose_chain: 'Diagnose the artifact chain',
  custom: 'Custom question',
};

/** Keeps the newest lines only, so a chatty agent cannot grow the page without end. */
const MAX_LINES = 2000;

export function OraclePanel() {
  const [kind, setKind] = useState<string>('summarize_failures');
  const [artifactRoot, setArtifactRoot] = useState('');
  const [prompt, setPrompt] = useState('');
  const [task, setTask] = useState<OracleTask | null>(null);
  const [taskPath, setTaskPath] = useState('');
  const [lines, setLines] = useState<string[]>([]);
  const [status, setStatus] = useState<string | null>(null);
  const [report, setReport] = useState<OracleReport | null>(null);
  const channel = useRef<Channel<OracleEvent> | null>(null);
  const proposing = useCommand();
  const running = useCommand();
  useEffect(() => () => channel.current?.close(), []);

  const custom = kind === 'custom';
  const promptLength = [...prompt].length;
  const propose = async () => {
    const done = await proposing.run(() => proposeOracleTask(kind, artifactRoot, custom ? prompt : null));
    if (done.ok) {
      setTask(done.value);
      setTaskPath(done.value.task_path);
    }
  };
  const start = async () => {
    channel.current?.close();
    setLines([]);
    setStatus(null);
    setReport(null);
    const onEvent = new Channel<OracleEvent>((event) => {
      if (event.type === 'line') setLines((list) => [...list, ...(event.earlier ?? []), event.line].slice(-MAX_LINES));
      else if (event.type === 'status') setStatus(event.status);
    });
    channel.current = onEvent;
    const done = await running.run(() => runOracleTask(taskPath, onEvent));
    if (done.ok) {
      setReport(done.value);
      setStatus(done.value.status);
    }
  };

  return (
    <Section
      title="Oracle tasks"
      description="A bounded look at a workload's artifacts by the coding agent, which reaches this app only through its local endpoint."
    >
      <div className="tq-row tq-row--top">
        <SelectField
          label="Kind"
          value={kind}
          options={ORACLE_KINDS.map((k) => ({ value: k, text: KIND_TEXT[k] }))}
          onChange={(e) => setKind(e.target.value)}
        />
        <TextField label="Workload folder" value={artifactRoot} onChange={(e) => setArtifactRoot(e.target.value)} />
      </div>
      {custom ? (
        <div className="tq-field">
          <label htmlFor="oracle-prompt">Question</label>
          <textarea id="oracle-prompt" className="tq-input" rows={4} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
          <p className="tq-field__hint">
            {promptLength} of {MAX_ORACLE_PROMPT} characters
          </p>
        </div>
      ) : null}
      <div className="tq-row">
        <Button
          tone="primary"
          disabled={proposing.busy || !artifactRoot.trim() || (custom && (prompt.trim() === '' || promptLength > MAX_ORACLE_PROMPT))}
          onClick={() => void propose()}
        >
          Propose
        </Button>
      </div>
      {proposing.error ? <Notice tone="error">{proposing.error}</Notice> : null}
      {task ? (
        <Notice tone="info">
          Proposed {task.task_id}. It runs only once approved: open {task.task_path}, set its status to
          &quot;approved&quot; and add an approved_at time.
        </Notice>
      ) : null}

      <div className="tq-row">
        <TextField label="Task file" value={taskPath} onChange={(e) => setTaskPath(e.target.value)} />
        <Button disabled={running.busy || !taskPath.trim()} onClick={() => void start()}>
          Run task
        </Button>
        {status ? <Badge>{status}</Badge> : null}
      </div>
      {running.error ? <Notice tone="error">{running.error}</Notice> : null}
      {lines.length > 0 || running.busy ? (
        <div aria-live="polite">
          <Output label="Agent output">{lines.join('\n')}</Output>
        </div>
      ) : null}
      {report ? (
        <>
          <Facts
            items={[
              ['Status', report.status],
              ['Exit code', report.exit_code ?? '—'],
              ['Finished', formatTime(report.finished_at)],
              ['Report', report.report_path ?? '—'],
            ]}
          />
          <Output label="Answer">{JSON.stringify(report.result ?? null, null, 2)}</Output>
          {report.stderr_tail ? <Output label="Agent errors">{report.stderr_tail}</Output> : null}
        </>
      ) : null}
    </Section>
  );
}
