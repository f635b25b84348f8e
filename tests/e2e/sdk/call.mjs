// The gateway as an OpenAI endpoint through the official SDK: one plain and
// one streamed call; prints one JSON line with what the SDK saw.
//   node call.mjs BASE_URL TOOL_KEY
import OpenAI from "openai";

const [base, key] = process.argv.slice(2);
const client = new OpenAI({ baseURL: base + "/v1", apiKey: "x", defaultHeaders: { "X-Juv-Tool-Key": key } });
const messages = [{ role: "user", content: "hi" }];
const plain = await client.chat.completions.create({ model: "m", messages, engine: "api", khong_duoi_web: true });
const { data: stream, response } = await client.chat.completions
  .create({ model: "m", messages, engine: "api", khong_duoi_web: true, stream: true })
  .withResponse();
let joined = "";
for await (const chunk of stream) joined += chunk.choices[0]?.delta?.content ?? "";
console.log(JSON.stringify({
  plain: plain.choices[0].message.content,
  joined,
  engine: response.headers.get("x-juv-llm-engine"),
  tried: response.headers.get("x-juv-llm-tried"),
}));
