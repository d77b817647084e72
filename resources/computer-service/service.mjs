// The local computer service: listens on the loopback interface only and answers its health check, by which the
// gateway script knows it runs. Another process on the port makes it exit with status 1.

import { createServer } from "node:http";

const port = Number(process.env.Q0RV_COMPUTER_SERVICE_PORT || 47615);

const server = createServer((request, response) => {
  if (request.method === "GET" && request.url === "/health") {
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify({ ok: true, service: "q0rv-computer" }));
    return;
  }
  response.writeHead(404, { "content-type": "application/json" });
  response.end(JSON.stringify({ error: "Not found" }));
});

server.on("error", (error) => {
  process.stderr.write(`${error.message}\n`);
  process.exit(1);
});
server.listen(port, "127.0.0.1");
