//! Re-exports the wasmtime C API so that cargo produces a C library from it.
pub use wasmtime_c_api::*;
