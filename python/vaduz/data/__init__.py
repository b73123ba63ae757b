"""The rows as the model sees them: the database's rows as graph arrays
(rows), their cells encoded into batches (encode), and the assumed worlds
of ASSUMING clauses (assume)."""
