"""Chat messages of the stand-in."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Message:
    role: str
    content: str

    @classmethod
    def system(cls, text: str) -> "Message":
        return cls("system", text)

    @classmethod
    def user(cls, text: str) -> "Message":
        return cls("user", text)
