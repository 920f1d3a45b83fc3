import { createContext, useContext } from 'react';

import type { Connection } from './connection';

// The page's one link to the server, for screens that need its events.
export const ConnectionContext = createContext<Connection | null>(null);

export function useConnection(): Connection | null {
  return useContext(ConnectionContext);
}
