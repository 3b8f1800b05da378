"""Stand-in for brenlo_core.schema.tool: a tool type built from five keywords.

The adapter builds tools through these keyword arguments and reads (and tests
reassign) the same five attributes; nothing else of the library is modelled.
"""

from typing import Any, Callable


class Tool:
    def __init__(
        self,
        *,
        name: str,
        description: str,
        input_schema: Any,
        func: Callable[..., Any] | None = None,
        is_async: bool = False,
    ) -> None:
        self.name = name
        self.description = description
        self.input_schema = input_schema
        self.func = func
        self.is_async = is_async
