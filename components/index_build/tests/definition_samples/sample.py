# Python sample 😀
LIMIT = 10
name, other = 1, 2
é = "😀"
class Widget:
    size = 3
    label: str = "x"
    def draw(self):
        local = 1
        return local
    class Inner:
        depth = 2
def add(a, b):
    total = a + b
    return total
async def fetch():
    pass
