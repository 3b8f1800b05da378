"""A file uploaded with a connector request."""


class ConnectorFile:
    def __init__(self, file, filename, content_type):
        self.file = file
        self.filename = filename
        self.content_type = content_type

    def __repr__(self):
        return f"ConnectorFile(filename={self.filename!r}, content_type={self.content_type!r}, {len(self.file)} bytes)"

    def __eq__(self, other):
        if not isinstance(other, ConnectorFile):
            return NotImplemented
        return (self.file, self.filename, self.content_type) == (other.file, other.filename, other.content_type)

    __hash__ = None
