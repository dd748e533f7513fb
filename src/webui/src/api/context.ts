// The ApiClient the components use, provided from the root; tests provide one pointed at their
// own server.
import { createContext, useContext } from "react";

import { api, type ApiClient } from "./client";

export const ApiContext = createContext<ApiClient>(api);

export function useApi(): ApiClient {
  return useContext(ApiContext);
}
