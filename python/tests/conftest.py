"""Shared fixtures: a scratch directory with a registered task, and file blocks made in it."""
import pytest

import kestro


@pytest.fixture
def task(tmp_path):
    with kestro.Task(str(tmp_path)) as t:
        yield t


@pytest.fixture
def block(task):
    """make(record_length, keys) -> an open, empty file block named T."""

    def make(record_length=16, keys=(8,), name="T"):
        fb = task.file_block(name, record_length, keys)
        fb.create()
        fb.open()
        return fb

    return make
