"""The squarified treemap of Bruls, Huizing and van Wijk (2000): a
rectangle cut into one rectangle per value, each of an area in proportion
to its value and as near a square as the order of the values allows. The
values are laid out largest first, a row at a time along the shorter side
of what is left; a value joins the row while it makes the row's worst
aspect ratio no worse."""


def worst(total, smallest, largest, side):
    """The largest aspect ratio (≥ 1) of a row of areas laid along a side,
    from the row's sum and its extremes alone."""
    return max(side * side * largest / (total * total),
               total * total / (side * side * smallest))


def squarify(values, x, y, width, height):
    """[(x, y, width, height)] for each value, in the order given (largest
    first gives the squarest rectangles); a value of 0 gets an empty one."""
    total = sum(values)
    rectangles = [(x, y, 0.0, 0.0)] * len(values)
    order = [i for i in range(len(values)) if values[i] > 0]
    if total <= 0 or width <= 0 or height <= 0:
        return rectangles
    scale = width * height / total
    at = 0
    while at < len(order):
        side = min(width, height)
        row = [order[at]]
        area = smallest = largest = values[order[at]] * scale
        now = worst(area, smallest, largest, side)
        at += 1
        while at < len(order):
            more = values[order[at]] * scale
            after = worst(area + more, min(smallest, more), max(largest, more), side)
            if after > now:
                break
            row.append(order[at])
            area, smallest, largest, now = (area + more, min(smallest, more),
                                            max(largest, more), after)
            at += 1
        # Laid along the shorter side: a column at the left of a wide
        # rectangle, a row at the top of a tall one, which is the column
        # of the rectangle transposed.
        wide = width >= height
        thick = area / side
        offset = y if wide else x
        for i in row:
            length = values[i] * scale / thick
            rectangles[i] = (x, offset, thick, length) if wide else (offset, y, length, thick)
            offset += length
        if wide:
            x, width = x + thick, max(width - thick, 0.0)
        else:
            y, height = y + thick, max(height - thick, 0.0)
    return rectangles
