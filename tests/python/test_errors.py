"""One exception tree at the Python boundary: every module raises the same DatabaseError."""
import builtins
import ctypes
import os
from urllib.parse import urlsplit

import pytest

import zolviai
import zolviai.dbtool as dbtool
from zolviai.flow_graph import custom_sql


def pg_uri():
    uri = os.environ.get("ZOLVIAI_PG_URI")
    if not uri:
        pytest.fail("ZOLVIAI_PG_URI is not set: start the servers with scripts/services start")
    return uri


def reader_uri():
    """Generated SQL runs as the server's reader role."""
    uri = os.environ.get("ZOLVIAI_PG_READER_URI")
    if not uri:
        pytest.fail("ZOLVIAI_PG_READER_URI is not set: start the servers with scripts/services start")
    return uri


def wrapper_failure():
    """The database wrapper on a statement the server rejects."""
    with pytest.raises(Exception) as failed:
        custom_sql.CustomSQLDatabase.from_uri(reader_uri()).run("SELECT * FROM no_such_table")
    return failed.value


def host_tool_failure():
    """A host connection's cursor on a statement the server rejects."""
    parts = urlsplit(pg_uri())
    conn = dbtool.get_pgdb_connection(parts.username, parts.password, parts.hostname, parts.port,
                                      parts.path.lstrip("/"))
    assert conn is not None
    try:
        with pytest.raises(Exception) as failed:
            conn.cursor().execute("SELECT * FROM no_such_table")
    finally:
        conn.close()
    return failed.value


def test_every_module_raises_the_one_database_error_and_old_names_catch_it():
    assert issubclass(zolviai.DatabaseError, zolviai.Error)
    assert issubclass(zolviai.Error, Exception)
    errors = [wrapper_failure(), host_tool_failure()]
    for error in errors:
        assert type(error) is zolviai.DatabaseError, type(error)
        assert isinstance(error, zolviai.Error)
        assert "no_such_table" in str(error)
    # The names hosts wrote their except clauses against before there was one class.
    for old_name in (custom_sql.DatabaseError, custom_sql.SQLAlchemyError, dbtool.DatabaseError):
        for error in errors:
            try:
                raise error
            except old_name:
                pass


def test_failures_with_a_python_class_keep_it_outside_the_tree():
    parts = urlsplit(pg_uri())
    conn = dbtool.get_pgdb_connection(parts.username, parts.password, parts.hostname, parts.port,
                                      parts.path.lstrip("/"))
    try:
        with pytest.raises(TypeError, match="can't adapt type 'object'") as adapt:
            conn.cursor().execute("SELECT %s", (object(),))
    finally:
        conn.close()
    with pytest.raises(ValueError) as config:
        dbtool.set_database_config(None, "u", "p", "h", 1)
    for failure in (adapt.value, config.value):
        assert not isinstance(failure, zolviai.Error)


class ImportRecorder:
    """Records every import made through __import__, also those made from C with
    PyImport_ImportModule, which looks __import__ up in builtins."""

    def __init__(self):
        self.names = []
        self.original = builtins.__import__

    def __call__(self, name, *args, **kwargs):
        self.names.append(name)
        return self.original(name, *args, **kwargs)

    def __enter__(self):
        builtins.__import__ = self
        return self

    def __exit__(self, *args):
        builtins.__import__ = self.original


def test_raising_a_database_error_imports_nothing():
    wrapper_failure()  # connections and modules the failures need are loaded first
    host_tool_failure()
    import_module = ctypes.pythonapi.PyImport_ImportModule
    import_module.argtypes = [ctypes.c_char_p]
    import_module.restype = ctypes.py_object
    with ImportRecorder() as recorder:
        import_module(b"json")
    assert recorder.names == ["json"], "the recorder must see imports made from C"

    with ImportRecorder() as recorder:
        for _ in range(3):
            assert type(wrapper_failure()) is zolviai.DatabaseError
            assert type(host_tool_failure()) is zolviai.DatabaseError
    assert recorder.names == []


def test_the_kind_of_a_database_failure_is_its_class(tmp_path):
    """A refusal and an unreachable server raise subclasses that old except clauses still catch."""
    from zolviai.errors import DatabaseError, DatabaseUnavailable, StatementRefused, StatementTimeout

    db = tmp_path / "t.db"
    import sqlite3
    sqlite3.connect(db).executescript("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);")
    wrapper = custom_sql.CustomSQLDatabase.from_uri(f"sqlite:///{db}")
    with pytest.raises(StatementRefused, match="^Statement refused: ") as refused:
        wrapper.run("DELETE FROM t")
    assert isinstance(refused.value, DatabaseError) and not isinstance(refused.value, builtins.TimeoutError)
    with pytest.raises(DatabaseError) as engine:
        wrapper.run("SELECT nme FROM t")
    assert type(engine.value) is DatabaseError  # an engine's own error names no narrower kind

    with pytest.raises(DatabaseUnavailable):
        custom_sql.CustomSQLDatabase.from_uri("postgresql://zolvi:zolvi@127.0.0.1:1/zolvi_test")
    assert issubclass(StatementTimeout, DatabaseError) and issubclass(StatementTimeout, builtins.TimeoutError)
