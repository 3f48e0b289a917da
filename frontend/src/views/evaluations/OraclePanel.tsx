// Oracle tasks: propose one for a workload, approve it by editing its task file, then run it
// with the coding agent's lines streaming in, and read its report. The run and its outcome live
// in oracleRun.ts, so they are still shown after a look at another view.
import { useState } from 'react';
import { MAX_ORACLE_PROMPT, ORACLE_KINDS, proposeOracleTask, type OracleReport, type OracleTask } from '../../oracleCommands';
import { Badge, Button, Facts, formatTime, Notice, Output, Section, SelectField, TextField } from '../../ui';
import { useCommand } from '../../useCommand';
import { AgentOutput } from './AgentOutput';
import { LINE_COST, OUTPUT_LIMIT, runOracle, setOracleTaskPath, useOracleRun } from './oracleRun';

const KIND_TEXT: Record<string, string> = {
  summarize_failures: 'Summarise failures',
  propose_next_target: 'Propose the next target',
  diagnose_chain: 'Diagnose the artifact chain',
  custom: 'Custom question',
};

/** The answer as the page shows it: within the output's bound, the rest left to the report file. */
function answerText(report: OracleReport): string {
  const text = JSON.stringify(report.result ?? null, null, 2) ?? 'null';
  if (text.length <= OUTPUT_LIMIT) return text;
  return `${text.slice(0, OUTPUT_LIMIT)}\n… (${text.length.toLocaleString('en')} characters in all; the whole answer is in ${report.report_path ?? 'the report file'})`;
}

export function OraclePanel() {
  const [kind, setKind] = useState<string>('summarize_failures');
  const [artifactRoot, setArtifactRoot] = useState('');
  const [prompt, setPrompt] = useState('');
  const [task, setTask] = useState<OracleTask | null>(null);
  const run = useOracleRun();
  const { taskPath, status, report } = run;
  const proposing = useCommand();

  const custom = kind === 'custom';
  const promptLength = [...prompt].length;
  const propose = async () => {
    const done = await proposing.run(() => proposeOracleTask(kind, artifactRoot, custom ? prompt : null));
    if (done.ok) {
      setTask(done.value);
      setOracleTaskPath(done.value.task_path);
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
        <TextField label="Task file" value={taskPath} onChange={(e) => setOracleTaskPath(e.target.value)} />
        <Button disabled={run.running || !taskPath.trim()} onClick={() => void runOracle()}>
          Run task
        </Button>
        {status ? <Badge>{status}</Badge> : null}
      </div>
      {run.error ? <Notice tone="error">{run.error}</Notice> : null}
      {run.output || run.running ? (
        <div aria-live="polite">
          <AgentOutput run={run.run} />
          {run.dropped ? (
            <p className="tq-field__hint">Earlier output is left out: the page keeps the newest {OUTPUT_LIMIT.toLocaleString('en')} characters, each line counting {LINE_COST} more.</p>
          ) : null}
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
          <Output label="Answer">{answerText(report)}</Output>
          {report.stderr_tail ? <Output label="Agent errors">{report.stderr_tail}</Output> : null}
        </>
      ) : null}
    </Section>
  );
}
