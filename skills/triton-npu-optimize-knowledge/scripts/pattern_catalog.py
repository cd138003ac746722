#!/usr/bin/env python3
"""Read the knowledge skill's pattern cards.

A pattern card is one Markdown file in `references/patterns/`:

    # <Human Title>

    ## Summary
    <first paragraph: what the pattern changes and why it helps>

    ## Use When
    - <applicability conditions, one bullet each>

    ## Avoid When / ## Signals / ## What To Verify After Applying
    ...

    priority: high

The title line comes first, `## Summary` is the first section and `## Use When`
the second. A card whose body holds the line `priority: high` (after those two
sections) is a high-priority pattern: optimize runs remind the agent of it in
their guidance file, and the index lists it first. The card's identifier is its
file name without `.md`.

opforge calls `build_high_priority_reminder_lines`; `build_pattern_index.py`
uses the rest. Standard library only.
"""

from __future__ import annotations

import dataclasses
import re
from pathlib import Path
from typing import Dict, List

SUMMARY_SECTION = "Summary"
USE_WHEN_SECTION = "Use When"
SIGNALS_SECTION = "Signals"
_PRIORITY_LINE = re.compile(r"^\s*(?:[-*]\s+)?priority:\s*(\S+)\s*$", re.IGNORECASE)
_SECTION_LINE = re.compile(r"^##\s+(.+?)\s*$")
_BULLET_LINE = re.compile(r"^\s*[-*]\s+(.*\S)\s*$")


@dataclasses.dataclass(frozen=True)
class PatternCard:
    identifier: str
    path: Path
    title: str
    # Section names in card order, and each section's lines without its heading.
    section_order: List[str]
    sections: Dict[str, List[str]]
    priority: str

    @property
    def high_priority(self) -> bool:
        return self.priority == "high"

    def section_bullets(self, name: str) -> List[str]:
        """The bullet items of a section, each joined onto one line."""
        items: List[str] = []
        for line in self.sections.get(name, []):
            match = _BULLET_LINE.match(line)
            if match:
                items.append(match.group(1))
            elif items and line.startswith((" ", "\t")) and line.strip():
                items[-1] += " " + line.strip()
        return items

    def summary_paragraph(self) -> str:
        """The first paragraph of `## Summary` on one line."""
        paragraph: List[str] = []
        for line in self.sections.get(SUMMARY_SECTION, []):
            if line.strip():
                paragraph.append(line.strip())
            elif paragraph:
                break
        return " ".join(paragraph)

    def summary_sentence(self) -> str:
        """The summary paragraph up to the end of its first sentence."""
        paragraph = self.summary_paragraph()
        match = re.search(r"[.!?](?=\s|$)", paragraph)
        return paragraph[: match.end()] if match else paragraph


def parse_card(path: Path) -> PatternCard:
    """Reads one card; it is not checked against the format here."""
    text = Path(path).read_text(encoding="utf-8")
    title = ""
    section_order: List[str] = []
    sections: Dict[str, List[str]] = {}
    current = None
    in_fence = False
    priority = "normal"
    for index, line in enumerate(text.splitlines()):
        if line.lstrip().startswith("```"):
            in_fence = not in_fence
        if not in_fence:
            if index == 0 and line.startswith("# "):
                title = line[2:].strip()
                continue
            heading = _SECTION_LINE.match(line)
            if heading:
                current = heading.group(1)
                section_order.append(current)
                sections.setdefault(current, [])
                continue
            priority_match = _PRIORITY_LINE.match(line)
            if priority_match and len(section_order) >= 2:
                priority = priority_match.group(1).lower()
                continue
        if current is not None:
            sections[current].append(line)
    return PatternCard(
        identifier=Path(path).stem,
        path=Path(path),
        title=title,
        section_order=section_order,
        sections=sections,
        priority=priority,
    )


def card_format_problems(card: PatternCard) -> List[str]:
    """What keeps a card from the mandatory format; empty when it complies."""
    problems: List[str] = []
    if not card.title:
        problems.append("the first line must be `# <Human Title>`")
    if card.section_order[:1] != [SUMMARY_SECTION]:
        problems.append("the first section must be `## Summary`")
    if card.section_order[1:2] != [USE_WHEN_SECTION]:
        problems.append("the second section must be `## Use When`")
    if not card.summary_paragraph():
        problems.append("`## Summary` is empty")
    if not card.section_bullets(USE_WHEN_SECTION):
        problems.append("`## Use When` has no bullet items")
    return problems


def load_pattern_cards(patterns_dir) -> List[PatternCard]:
    """Every `*.md` card of the directory, in file name order."""
    directory = Path(patterns_dir)
    if not directory.is_dir():
        raise FileNotFoundError(f"Pattern directory does not exist: {directory}")
    return [parse_card(path) for path in sorted(directory.glob("*.md")) if path.is_file()]


def build_high_priority_reminder_lines(patterns_dir) -> List[str]:
    """One line per high-priority card: identifier, title and first summary sentence."""
    lines = []
    for card in load_pattern_cards(patterns_dir):
        if not card.high_priority:
            continue
        title = card.title or card.identifier
        sentence = card.summary_sentence()
        line = f"`{card.identifier}` ({title})"
        lines.append(f"{line}: {sentence}" if sentence else line)
    return lines
