"""Test-only stand-in for the maker's infrastructure package: a chat client
that records every message instead of posting it, and a storage client that
returns deterministic links. No network, no credentials.

ORVANE_STANDIN_CHAT_RECORD   file to which each posted message is appended as
                             one JSON line {"channel": ..., "blocks": [...]}
"""
