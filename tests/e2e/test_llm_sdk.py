"""An app on the official OpenAI JavaScript SDK uses the gateway as its
OpenAI endpoint with a tool key (npm `openai` of tests/e2e/sdk, node 20)."""

import json
import os
import subprocess

from test_llm import LLMBase, write

SDK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sdk")


class SDKTest(LLMBase):
    def test_the_sdk_reads_plain_and_streamed_answers(self):
        self.store()
        cfg = os.path.join(self.home, ".config", "juv")
        write(os.path.join(cfg, "token.json"), {"access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln",
                                                "user": {"id": "u1", "name": "Chủ"}})
        os.chmod(os.path.join(cfg, "token.json"), 0o600)
        chunks = ['data: {"choices":[{"index":0,"delta":{"content":"%s"}}]}\n\n' % t for t in ("xin ", "chào", "!")]
        self.up({"replies": {"*": [{"json": {"choices": [{"index": 0, "message": {
            "role": "assistant", "content": "trả lời thường"}}]}}, {"stream": chunks + ["data: [DONE]\n\n"]}]}})
        st, _, body = self.host.post("/api/tools/khoa", {"ten": "app1"}, self.u)
        self.assertEqual(st, 200, body)
        key = json.loads(body)["khoa"]["khoa"]
        out = subprocess.run(["node", os.path.join(SDK, "call.mjs"), "http://127.0.0.1:%d" % self.host.port, key],
                             cwd=SDK, capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        got = json.loads(out.stdout.strip().splitlines()[-1])
        self.assertEqual(got["plain"], "trả lời thường")
        self.assertEqual(got["joined"], "xin chào!")
        self.assertEqual(got["engine"], "api")
        self.assertEqual(got["tried"], "api:ok")


if __name__ == "__main__":
    import unittest
    unittest.main()
