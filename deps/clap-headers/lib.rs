//! Placeholder: this crate exists only to pin the CLAP headers source.
