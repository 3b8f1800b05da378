"""Test stand-in for the Brenlo inference library: just what the requirement extractor uses."""
