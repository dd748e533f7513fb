import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import tseslint from "typescript-eslint";

// Only api/ talks to the server: everything else goes through it.
const kServerAccess = "Reach the server through src/api (ApiClient), not directly.";

export default defineConfig(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    rules: {
      "@typescript-eslint/consistent-type-imports": "error",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/api/**"],
    rules: {
      "no-restricted-globals": [
        "error",
        { name: "fetch", message: kServerAccess },
        { name: "WebSocket", message: kServerAccess },
      ],
      "no-restricted-properties": [
        "error",
        { object: "window", property: "fetch", message: kServerAccess },
        { object: "window", property: "WebSocket", message: kServerAccess },
        { object: "globalThis", property: "fetch", message: kServerAccess },
        { object: "globalThis", property: "WebSocket", message: kServerAccess },
      ],
    },
  },
);
