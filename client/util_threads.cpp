// util_threads: to be written.
