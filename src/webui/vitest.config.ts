import { defineConfig } from "vitest/config";

// No NODE_ENV define here: tests need React's development build (act is missing from production).
export default defineConfig({
  test: { include: ["src/**/*.test.{ts,tsx}"], environment: "node" },
});
