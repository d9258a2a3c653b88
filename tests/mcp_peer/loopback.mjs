// Preloaded into the MCP test peer when it serves streamable HTTP: every server it starts listens
// on 127.0.0.1 on a port the system picks (never on other interfaces, never on a fixed port), and
// the port is announced on standard error as "zorvi-peer-port N" for the test to read.
import net from "node:net";

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  this.once("listening", () => {
    process.stderr.write(`zorvi-peer-port ${this.address().port}\n`);
  });
  const callbacks = args.filter((a) => typeof a === "function");
  return listen.call(this, { port: 0, host: "127.0.0.1" }, ...callbacks);
};
