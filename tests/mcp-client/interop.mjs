// Drives the desktop's /mcp endpoint with the published MCP TypeScript client over the Streamable
// HTTP transport, as an outside agent would, and prints what it saw as one JSON object.
//
//   node interop.mjs <endpoint-url>   (the bearer token on standard input)

import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { LATEST_PROTOCOL_VERSION } from "@modelcontextprotocol/sdk/types.js";
import Ajv from "ajv";

const url = new URL(process.argv[2]);
const token = readFileSync(0, "utf8").trim();

const report = { offered: LATEST_PROTOCOL_VERSION, transport_errors: [] };

function connect(headers) {
  const client = new Client({ name: "tarnquiver-interop-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers } });
  const ready = client.connect(transport);
  return { client, transport, ready };
}

// Agents name themselves at length and tag their requests: a head past the first read's size.
const userAgent = `tarnquiver-interop-test/1.0 (${"agent-details ".repeat(14)})`.slice(0, 200);
const { client, transport, ready } = connect({
  authorization: `Bearer ${token}`,
  "user-agent": userAgent,
  "x-request-id": "interop-0123456789abcdef0123456789abcdef",
});
client.onerror = (error) => report.transport_errors.push(error.message);
await ready;
report.negotiated = transport.protocolVersion;
// Clients ping to keep a session alive; the answer is an empty result.
report.ping = await client.ping();
report.server = client.getServerVersion();

const { tools } = await client.listTools();
report.tool_count = tools.length;
report.first_tool = tools[0]?.name;
// Every input schema must compile as a JSON Schema under a strict validator.
const ajv = new Ajv({ strict: true });
report.invalid_schemas = [];
for (const tool of tools) {
  try {
    ajv.compile(tool.inputSchema);
  } catch (error) {
    report.invalid_schemas.push(`${tool.name}: ${error.message}`);
  }
}

const listed = await client.callTool({ name: "list_models", arguments: {} });
report.list_models = JSON.parse(listed.content[0].text);
const status = await client.callTool({ name: "status", arguments: {} });
report.status_keys = Object.keys(JSON.parse(status.content[0].text)).sort();

try {
  await client.callTool({ name: "no_such_tool", arguments: {} });
  report.unknown_tool_error = null;
} catch (error) {
  report.unknown_tool_error = error.message;
}
await client.close();

const refused = connect({});
try {
  await refused.ready;
  report.without_token = null;
} catch (error) {
  report.without_token = error.code === 401 ? "unauthorized" : error.message;
}

process.stdout.write(JSON.stringify(report) + "\n");
