// util_dbg: to be written.
