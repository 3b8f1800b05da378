"""Data types of the connectors client stand-in."""
