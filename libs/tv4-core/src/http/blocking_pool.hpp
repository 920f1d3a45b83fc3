#pragma once

// The size of a runtime's blocking pool, for work that splits itself over a
// few threads and must leave the pool's other threads to other handlers.

namespace tv4::http {

class Runtime;

// Threads of the runtime's blocking pool.
unsigned blocking_threads(Runtime& rt);

}  // namespace tv4::http
