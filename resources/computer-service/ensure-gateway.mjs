// Makes sure the local computer service answers on the loopback interface, starting it when it does not.
// Exits with status 0 once the service answers; otherwise with status 1 and a short reason on standard error.

import { spawn } from "node:child_process";
import { request } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const DEFAULT_PORT = 47615;
const CHECK_TIMEOUT_MS = 1000;
const START_TIMEOUT_MS = 15000;
const RETRY_INTERVAL_MS = 200;

function servicePort() {
  const text = process.env.Q0RV_COMPUTER_SERVICE_PORT;
  if (text === undefined || text === "") return DEFAULT_PORT;
  const port = Number(text);
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    throw new Error(`The computer service port "${text}" is not a port number.`);
  }
  return port;
}

// True when the service on the port answers its health check.
function answers(port) {
  return new Promise((resolve) => {
    const probe = request(
      { host: "127.0.0.1", port, path: "/health", method: "GET", timeout: CHECK_TIMEOUT_MS },
      (response) => {
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () => {
          try {
            const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
            resolve(response.statusCode === 200 && body.service === "q0rv-computer" && body.ok === true);
          } catch {
            resolve(false);
          }
        });
        response.on("error", () => resolve(false));
      },
    );
    probe.on("timeout", () => probe.destroy());
    probe.on("error", () => resolve(false));
    probe.end();
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const port = servicePort();
  if (await answers(port)) return;

  // The service outlives this script: a session of its own, and no pipe back to the launcher.
  const server = join(dirname(fileURLToPath(import.meta.url)), "service.mjs");
  const child = spawn(process.execPath, [server], {
    detached: true,
    stdio: "ignore",
    env: { ...process.env, Q0RV_COMPUTER_SERVICE_PORT: String(port) },
  });
  let exited = null;
  child.on("exit", (code, signal) => {
    exited = signal ?? code;
  });
  child.unref();

  const deadline = Date.now() + START_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (await answers(port)) return;
    if (exited !== null) break;
    await sleep(RETRY_INTERVAL_MS);
  }
  if (exited !== null) throw new Error(`The local computer service stopped while starting (${exited}).`);
  throw new Error("The local computer service did not answer in time.");
}

main().then(
  () => process.exit(0),
  (error) => {
    process.stderr.write(`${error.message}\n`);
    process.exit(1);
  },
);
