"""Test stand-in for the Brenlo Core library (only what the adapter touches)."""
