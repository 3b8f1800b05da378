"""Helpers shared by the skill tests."""


def frontmatter(name="my-skill", description="Does one useful thing.", extra="", body="# Body\n"):
    """A SKILL.md text with the given fields (YAML source) and body."""
    lines = ["---"]
    if name is not None:
        lines.append(f"name: {name}")
    if description is not None:
        lines.append(f"description: {description}")
    if extra:
        lines.append(extra.rstrip("\n"))
    lines.append("---")
    return "\n".join(lines) + "\n" + body
