// Calls one tool with the published MCP TypeScript client over the Streamable HTTP transport,
// asking to hear its progress, and prints what it heard and the answer as one JSON object.
//
//   node progress.mjs <endpoint-url> <tool>   (the bearer token on standard input)
//
// It prints "calling" on standard error once its call is sent, so that a test can go on.

import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.argv[2]);
const tool = process.argv[3];
const token = readFileSync(0, "utf8").trim();

const report = { heard: [], transport_errors: [] };
const client = new Client({ name: "tarnquiver-progress-test", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers: { authorization: `Bearer ${token}` } } });
client.onerror = (error) => report.transport_errors.push(error.message);
await client.connect(transport);

const call = client.callTool({ name: tool, arguments: {} }, undefined, {
  onprogress: (progress) => report.heard.push(progress),
  timeout: 120000,
});
process.stderr.write("calling\n");
try {
  const result = await call;
  report.answered = result.isError ? "error" : "result";
} catch (error) {
  report.answered = `failed: ${error.message}`;
}
await client.close();
process.stdout.write(JSON.stringify(report) + "\n");
