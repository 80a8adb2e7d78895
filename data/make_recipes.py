"""Writes the sample corpus: data/recipes.csv and data/labels.json.

The recipes are composed from the word lists below, so the table is the same
on every run (a fixed seed picks the combinations). A few hand-written records
in Chinese show that such text passes through the indexes intact, and a few
records lack their tip, so that the record build reports the missing value.

Run from anywhere: python data/make_recipes.py
"""

import csv
import json
import random
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Cuisine label -> (description, savoury seasoning, sweet seasoning).
CUISINES = {
    "Italian": (
        "pasta, risotto and dishes of Italy",
        "basil and parmesan",
        "mascarpone and lemon zest",
    ),
    "Japanese": (
        "dishes of Japan, from miso to matcha",
        "miso and spring onion",
        "matcha and black sesame",
    ),
    "Mexican": (
        "dishes of Mexico, with chillies, lime and corn",
        "lime and chipotle",
        "cinnamon and dark chocolate",
    ),
    "Indian": (
        "curries and spiced dishes of India",
        "garam masala and fresh coriander",
        "cardamom and pistachio",
    ),
    "French": ("classic dishes of France", "tarragon and butter", "vanilla and brown butter"),
    "Thai": (
        "dishes of Thailand, sour, sweet and hot",
        "lemongrass and coconut milk",
        "coconut cream and palm sugar",
    ),
    "Greek": ("dishes of Greece and the Aegean", "oregano and feta", "honey and walnuts"),
    "Moroccan": (
        "dishes of Morocco and North Africa",
        "cumin and preserved lemon",
        "orange blossom and almonds",
    ),
    "Chinese": ("dishes of China", "ginger and soy sauce", "osmanthus and red bean"),
}

# Course label -> description.
COURSES = {
    "starter": "a small dish to open a meal",
    "main": "the main dish of a meal",
    "side": "a dish served alongside the main",
    "dessert": "a sweet dish to end a meal",
}

# Dish form -> (course, techniques that suit it, base ingredients, how it is finished).
FORMS = {
    "soup": (
        "starter",
        ["roasted", "charred", "spiced"],
        "stock, onion, garlic",
        "Simmer everything in the stock for twenty minutes, then blend until smooth.",
    ),
    "salad": (
        "starter",
        ["grilled", "roasted", "raw"],
        "mixed leaves, red onion, olive oil",
        "Toss with the leaves and dress just before serving.",
    ),
    "curry": (
        "main",
        ["braised", "roasted", "spiced"],
        "onion, tomato, rice",
        "Cook gently in the sauce until tender and serve over rice.",
    ),
    "stew": (
        "main",
        ["braised", "slow-cooked"],
        "onion, carrot, stock",
        "Cover and cook slowly for an hour until the sauce is thick.",
    ),
    "skewers": (
        "main",
        ["grilled", "charred"],
        "peppers, red onion, flatbread",
        "Thread onto skewers, grill over high heat and serve in flatbread.",
    ),
    "noodles": (
        "main",
        ["stir-fried", "steamed"],
        "egg noodles, spring greens",
        "Toss the hot noodles through the pan and eat at once.",
    ),
    "fritters": (
        "starter",
        ["crispy", "spiced"],
        "flour, egg, sparkling water",
        "Drop spoonfuls of batter into hot oil and fry until golden.",
    ),
    "gratin": (
        "side",
        ["baked"],
        "cream, breadcrumbs, cheese",
        "Layer in a dish, cover with cream and crumbs and bake until bubbling.",
    ),
    "mash": (
        "side",
        ["roasted", "steamed"],
        "butter, milk, nutmeg",
        "Mash with the butter and warm milk until smooth.",
    ),
    "pickles": (
        "side",
        ["quick-pickled"],
        "vinegar, sugar, mustard seeds",
        "Pack into a jar, pour over the hot vinegar and leave for a day.",
    ),
    "rice bowl": (
        "main",
        ["steamed", "grilled", "stir-fried"],
        "rice, cucumber, pickled radish",
        "Pile onto warm rice with the cucumber and pickles.",
    ),
    "tart": (
        "dessert",
        ["baked", "poached"],
        "pastry, sugar, eggs",
        "Arrange on the pastry and bake until set.",
    ),
    "crumble": (
        "dessert",
        ["baked", "stewed"],
        "flour, butter, oats, sugar",
        "Cover with the crumble and bake until the fruit bubbles.",
    ),
    "sorbet": (
        "dessert",
        ["poached", "fresh"],
        "sugar, water, lemon juice",
        "Churn the cold purée until firm and freeze.",
    ),
}

# Forms that belong to some kitchens only; the others take any cuisine.
FORM_CUISINES = {
    "curry": ["Indian", "Thai", "Japanese", "Chinese"],
    "noodles": ["Japanese", "Thai", "Chinese"],
    "rice bowl": ["Japanese", "Chinese", "Thai", "Mexican", "Indian"],
    "gratin": ["French", "Italian", "Greek"],
}

# Main ingredient: (name in a title, name in a list, the forms it goes into).
SAVOURY_FORMS = [
    "soup",
    "salad",
    "curry",
    "stew",
    "skewers",
    "noodles",
    "fritters",
    "gratin",
    "rice bowl",
]
INGREDIENTS = [
    (
        "carrot",
        "carrots",
        ["soup", "salad", "curry", "stew", "fritters", "gratin", "mash", "pickles"],
    ),
    ("pumpkin", "pumpkin", ["soup", "salad", "curry", "stew", "gratin", "rice bowl", "mash"]),
    ("aubergine", "aubergines", ["salad", "curry", "stew", "skewers", "fritters", "rice bowl"]),
    (
        "cauliflower",
        "cauliflower",
        ["soup", "salad", "curry", "fritters", "gratin", "rice bowl", "mash", "pickles"],
    ),
    ("beetroot", "beetroot", ["soup", "salad", "fritters", "gratin", "pickles"]),
    ("spinach", "spinach", ["soup", "salad", "curry", "noodles", "fritters"]),
    ("mushroom", "mushrooms", ["soup", "stew", "skewers", "noodles", "gratin", "rice bowl"]),
    (
        "sweet potato",
        "sweet potatoes",
        ["soup", "salad", "curry", "stew", "fritters", "gratin", "mash"],
    ),
    ("courgette", "courgettes", ["soup", "salad", "skewers", "noodles", "fritters"]),
    ("leek", "leeks", ["soup", "stew", "gratin"]),
    ("cabbage", "cabbage", ["salad", "stew", "noodles", "fritters", "pickles"]),
    ("broccoli", "broccoli", ["soup", "salad", "noodles", "gratin", "rice bowl", "mash"]),
    ("fennel", "fennel", ["soup", "salad", "stew", "gratin", "pickles"]),
    ("tomato", "tomatoes", ["soup", "salad", "curry", "stew", "skewers"]),
    ("chicken", "chicken thighs", SAVOURY_FORMS[:6] + ["rice bowl"]),
    ("salmon", "salmon fillets", ["salad", "curry", "skewers", "noodles", "rice bowl"]),
    ("prawn", "prawns", ["soup", "salad", "curry", "skewers", "noodles", "fritters", "rice bowl"]),
    ("tofu", "firm tofu", ["soup", "salad", "curry", "skewers", "noodles", "rice bowl"]),
    ("lamb", "lamb shoulder", ["curry", "stew", "skewers", "rice bowl"]),
    ("beef", "beef shin", ["soup", "curry", "stew", "skewers", "noodles", "rice bowl"]),
    ("pork", "pork belly", ["stew", "skewers", "noodles", "rice bowl"]),
    ("cod", "cod fillets", ["soup", "curry", "stew", "fritters"]),
    ("chickpea", "chickpeas", ["soup", "salad", "curry", "stew", "fritters"]),
    ("lentil", "red lentils", ["soup", "salad", "curry", "stew"]),
    ("duck", "duck legs", ["salad", "stew", "noodles", "rice bowl"]),
    ("apple", "apples", ["tart", "crumble", "sorbet"]),
    ("pear", "pears", ["tart", "crumble", "sorbet"]),
    ("plum", "plums", ["tart", "crumble", "sorbet"]),
    ("rhubarb", "rhubarb", ["tart", "crumble", "sorbet"]),
    ("mango", "mangoes", ["tart", "sorbet"]),
    ("cherry", "cherries", ["tart", "crumble", "sorbet"]),
    ("apricot", "apricots", ["tart", "crumble", "sorbet"]),
    ("fig", "figs", ["tart", "crumble"]),
]

# Main ingredients that are never served raw.
MUST_COOK = {
    "chicken",
    "salmon",
    "prawn",
    "lamb",
    "beef",
    "pork",
    "cod",
    "chickpea",
    "lentil",
    "duck",
}

# Technique -> the first step of the method.
TECHNIQUES = {
    "roasted": "Roast the {items} in a hot oven until the edges caramelise.",
    "charred": "Char the {items} in a dry pan until blackened in places.",
    "spiced": "Fry the {items} with the spices until fragrant.",
    "grilled": "Grill the {items} until marked and just cooked.",
    "raw": "Slice the {items} very thinly and keep them raw.",
    "quick-pickled": "Cut the {items} into thin batons and salt them for an hour.",
    "fresh": "Peel and chop the ripe {items} and purée them.",
    "braised": "Brown the {items}, then braise them in a little liquid.",
    "slow-cooked": "Brown the {items} and leave them to cook slowly in a low oven.",
    "stir-fried": "Stir-fry the {items} over the highest heat for three minutes.",
    "steamed": "Steam the {items} over boiling water until tender.",
    "crispy": "Grate or chop the {items} and squeeze out their water.",
    "baked": "Slice the {items} and bake them until soft.",
    "poached": "Poach the {items} in a light syrup until tender.",
    "stewed": "Stew the {items} with a spoonful of sugar until they collapse.",
}

TIPS = [
    "Keeps for two days in the fridge.",
    "Freezes well for up to a month.",
    "Make it a day ahead: the flavours deepen overnight.",
    "Double the seasoning if you like it bold.",
    "Serve with warm bread.",
    "A squeeze of lemon at the end brightens it.",
    "Leftovers make a good packed lunch.",
    "Ready in under forty minutes.",
    "Good for a crowd: the quantities scale easily.",
    "Use whatever is in season instead of the main ingredient.",
]

# Hand-written records in Chinese, each with its own cuisine and course label.
CHINESE = [
    (
        "番茄炒蛋",
        "Chinese",
        "main",
        "番茄, 鸡蛋, 葱, 盐, 糖",
        "鸡蛋炒至半熟盛出, 番茄炒出汁后倒回鸡蛋, 加盐和少许糖翻匀。",
        "配白米饭最好吃。",
    ),
    (
        "麻婆豆腐",
        "Chinese",
        "main",
        "嫩豆腐, 牛肉末, 郫县豆瓣, 花椒, 蒜",
        "牛肉末炒香, 加豆瓣炒出红油, 放豆腐小火煮五分钟, 勾芡后撒花椒粉。",
        "豆腐先用盐水焯一下不易碎。",
    ),
    (
        "酸辣汤",
        "Chinese",
        "starter",
        "豆腐, 木耳, 鸡蛋, 醋, 白胡椒",
        "高汤煮开后放豆腐和木耳, 勾薄芡, 淋入蛋液, 最后加醋和白胡椒。",
        None,
    ),
    (
        "宫保鸡丁",
        "Chinese",
        "main",
        "鸡腿肉, 花生, 干辣椒, 葱, 酱油",
        "鸡丁腌制后炒散, 加干辣椒和葱段爆香, 倒入调味汁, 出锅前拌入花生。",
        "花生最后放, 保持酥脆。",
    ),
    (
        "凉拌黄瓜",
        "Chinese",
        "side",
        "黄瓜, 蒜, 醋, 香油, 辣椒油",
        "黄瓜拍碎切段, 加蒜末、醋、香油和辣椒油拌匀, 冷藏十分钟。",
        "现拌现吃最爽口。",
    ),
    (
        "红豆沙",
        "Chinese",
        "dessert",
        "红豆, 冰糖, 陈皮",
        "红豆浸泡一夜, 与陈皮同煮至软烂, 加冰糖煮到起沙。",
        "冷热都可以吃。",
    ),
    (
        "葱油拌面",
        "Chinese",
        "main",
        "细面条, 小葱, 酱油, 糖",
        "小葱小火慢炸成葱油, 加酱油和糖煮开, 拌入煮好的面条。",
        "葱油可以多做一些冷藏保存。",
    ),
    (
        "桂花糖藕",
        "Chinese",
        "dessert",
        "莲藕, 糯米, 桂花糖, 红糖",
        "糯米塞入藕孔, 与红糖同煮两小时, 切片后淋上桂花糖。",
        None,
    ),
]

SEED = 20240611
# Roughly one English record in this many lacks its tip.
MISSING_TIP_EVERY = 60


def compose(rng: random.Random) -> list[dict]:
    combos = []
    for title_name, list_name, forms in INGREDIENTS:
        for form in forms:
            course, techniques, _, _ = FORMS[form]
            for technique in techniques:
                if technique == "raw" and title_name in MUST_COOK:
                    continue
                combos.append((title_name, list_name, form, technique))
    rng.shuffle(combos)
    records = []
    seen = set()
    for title_name, list_name, form, technique in combos:
        # At most two recipes per ingredient and form, each from its own cuisine.
        if sum(1 for key in seen if key[:2] == (title_name, form)) >= 2:
            continue
        taken = {key[2] for key in seen if key[:2] == (title_name, form)}
        kitchens = FORM_CUISINES.get(form, list(CUISINES))
        cuisine = rng.choice([c for c in kitchens if c not in taken])
        seen.add((title_name, form, cuisine))
        course, _, base, finish = FORMS[form]
        sweet = course == "dessert"
        seasoning = CUISINES[cuisine][2 if sweet else 1]
        title = f"{technique.capitalize()} {title_name} {form} with {seasoning}"
        first, second = (part.strip() for part in seasoning.split(" and "))
        records.append(
            {
                "title": title,
                "cuisine": cuisine,
                "course": course,
                "ingredients": f"{list_name}, {base}, {first}, {second}, salt",
                "method": (
                    TECHNIQUES[technique].format(items=list_name)
                    + " "
                    + finish
                    + f" Finish with {seasoning}."
                ),
                "tip": rng.choice(TIPS),
            }
        )
    for k, record in enumerate(records):
        if k % MISSING_TIP_EVERY == 7:
            record["tip"] = None
    return records


def main() -> None:
    rng = random.Random(SEED)
    records = compose(rng)
    for title, cuisine, course, ingredients, method, tip in CHINESE:
        # Spread the Chinese records through the table rather than at its end.
        position = rng.randrange(len(records) + 1)
        records.insert(
            position,
            {
                "title": title,
                "cuisine": cuisine,
                "course": course,
                "ingredients": ingredients,
                "method": method,
                "tip": tip,
            },
        )
    fields = ["id", "title", "cuisine", "course", "ingredients", "method", "tip"]
    with open(HERE / "recipes.csv", "w", newline="", encoding="utf-8") as out:
        writer = csv.DictWriter(out, fieldnames=fields, lineterminator="\n")
        writer.writeheader()
        for number, record in enumerate(records, start=1):
            row = {"id": number, **record}
            row["tip"] = row["tip"] or ""
            writer.writerow(row)
    labels = {
        "cuisine": {name: description for name, (description, _, _) in CUISINES.items()},
        "course": COURSES,
    }
    with open(HERE / "labels.json", "w", encoding="utf-8") as out:
        json.dump(labels, out, ensure_ascii=False, indent=2)
        out.write("\n")
    print(f"{len(records)} records written to {HERE / 'recipes.csv'}")


if __name__ == "__main__":
    main()
